// Bounds that keep any template and any value from exhausting the stack, memory or time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jinja::limits {

// Nesting of expressions and blocks while parsing.
inline constexpr std::size_t kMaxParseDepth = 128;
// Height of one expression tree (long operator chains included).
inline constexpr std::size_t kMaxExprHeight = 256;
// Nesting of a value that `set` may bind or store: sets in sequence or across loop iterations
// could otherwise nest a value without bound.
inline constexpr std::size_t kMaxValueDepth = 512;
// Values inside a value that `set` may bind or store, shared parts counted each time they
// occur: printing or comparing such a value visits that many.
inline constexpr std::uint32_t kMaxValueWeight = std::uint32_t{1} << 22;
// Nesting of loops (recursive loop calls included) and of filter/set blocks while rendering.
inline constexpr std::size_t kMaxRecursion = 256;
// Elements that range() may produce.
inline constexpr std::uint64_t kMaxRangeLength = 100000;
// Bytes of the rendered output and of any single string a render creates: proportional to
// what the caller handed in, so that output linear in the input always renders while
// amplification is refused. The bound is kInputFactor times the input (the template source
// plus the strings and other values of the context), at least kMinSizeBound and at most
// kMaxSizeBound. Printing a value stops expanding it past the render's bound: what it printed is
// then longer than that bound and fails its check.
inline constexpr std::size_t kMinSizeBound = std::size_t{64} << 20;
inline constexpr std::size_t kMaxSizeBound = std::size_t{256} << 20;
inline constexpr std::size_t kInputFactor = 4;
// Elements of any sequence a render creates (repetition, concatenation, filters).
inline constexpr std::size_t kMaxSeqLength = std::size_t{1} << 20;
// Loop iterations in one render, over all loops: bounds the time of nested loops.
inline constexpr std::uint64_t kMaxIterations = 10'000'000;
// Work of one render, over all operations, in units of roughly a nanosecond: a byte of a
// string read or built costs 1, an element of a sequence or map walked or built costs
// kElementWork, sorting n elements n * log2(n) elements more. Each operation is bounded by the
// limits above; this bounds their sum, so a loop cannot repeat a large operation millions of
// times.
inline constexpr std::uint64_t kMaxWork = std::uint64_t{1} << 32;
inline constexpr std::uint64_t kElementWork = 128;
// A byte of the text of a list, a map or a number: printing costs several times a copy.
inline constexpr std::uint64_t kPrintWork = 8;
// Work between two questions to the caller's interrupt check (about 4 microseconds).
inline constexpr std::uint64_t kInterruptPeriod = 4096;

}  // namespace jinja::limits
