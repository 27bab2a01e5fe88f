#include "quorlen/core/engine.hpp"

#include <utility>

#include "quorlen/core/hashing.hpp"
#include "quorlen/core/origin.hpp"

namespace quorlen::core {

std::expected<const jinja::Template*, KernelError> compile_template(jinja::Environment& environment,
                                                                   std::string_view source) {
  if (auto added = environment.add_borrowed_template(std::string(kTemplateName), source);
      !added) {
    return std::unexpected(map_engine_error(std::move(added.error())));
  }
  auto fetched = environment.get_template(kTemplateName);
  if (!fetched) return std::unexpected(map_engine_error(std::move(fetched.error())));
  return *fetched;
}

namespace {

// render()'s work, writing the result into `result`; the failure, if any.
std::optional<KernelError> render_into(RenderResult& result, const PromptDefinition& definition,
                                       std::optional<std::string_view> variant,
                                       jinja::Value value, const GuardConfig& guard,
                                       const jinja::RenderOptions& options) {
  auto resolved = resolve_variant(definition, variant);
  if (!resolved) return std::move(resolved.error());

  std::vector<std::string> untrusted;
  if (guard.enabled) untrusted = untrusted_fields(definition);
  const bool guarded = !untrusted.empty();
  // The source compiled: the definition's own, or its guarded rewrite; either outlives the
  // environment below, which reads it in place.
  std::string rewritten;
  if (guarded) rewritten = apply_guard_prepass(resolved->source, untrusted);
  const std::string_view working = guarded ? std::string_view(rewritten) : resolved->source;

  // Checked before any compiling, so a bad override is reported even for a broken template.
  auto advisory = build_guard_text(untrusted, guard);
  if (!advisory) return std::move(advisory.error());

  jinja::Environment environment;
  if (guarded) {
    environment.add_filter(std::string(kGuardFilterName), &guard_wrap);
    // The pre-pass sees only expressions naming an untrusted variable; the taint mark follows
    // its values through statements, loops and filters to every other output.
    environment.set_tainted_output(&append_guard_wrapped);
  }
  auto compiled = compile_template(environment, working);
  if (!compiled) return std::move(compiled.error());
  if (guarded) value = mark_untrusted(std::move(value), untrusted);
  auto text = (*compiled)->render(std::move(value), options);
  if (!text) return map_engine_error(std::move(text.error()));

  // The digests are written straight into the result.
  if (!sha256_hex_into(resolved->source, result.template_hash) ||
      !sha256_hex_into(*text, result.render_hash)) {
    return KernelError{KernelError::Kind::Render, "SHA-256 digest failed"};
  }
  result.text = std::move(*text);
  result.name = definition.name.str();
  result.variant = std::move(resolved->name);
  result.guard = std::move(*advisory);
  return std::nullopt;
}

}  // namespace

std::expected<RenderResult, KernelError> render(const PromptDefinition& definition,
                                                std::optional<std::string_view> variant,
                                                jinja::Value value, const GuardConfig& guard,
                                                const jinja::RenderOptions& options) {
  // The result is built in place in the answer, which is returned as it is (no move of its
  // six strings).
  std::expected<RenderResult, KernelError> answer(std::in_place);
  if (auto failure = render_into(*answer, definition, variant, std::move(value), guard, options)) {
    answer = std::unexpected(std::move(*failure));
  }
  return answer;
}

}  // namespace quorlen::core
