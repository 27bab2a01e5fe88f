// Python objects straight into the engine's values: the render hot path converts the
// validated dump once, without building a JSON value first.
#include <cstdint>

#include "marshal.hpp"
#include "marshal_walk.hpp"

namespace quorlen::py {
namespace {

struct KernelSink {
  using Value = jinja::Value;
  static Value null() { return Value::none(); }
  static Value boolean(bool b) { return Value::from_bool(b); }
  static Value int64(std::int64_t i) { return Value::from_int(i); }
  // Integers that fit the signed kind take it, so the engine's arithmetic and comparisons
  // see one kind for ordinary numbers; only values above 2**63-1 stay unsigned.
  static Value uint64(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(INT64_MAX))
      return Value::from_int(static_cast<std::int64_t>(u));
    return Value::from_uint(u);
  }
  static Value real(double d) { return Value::from_float(d); }
  static Value string(std::string_view s) { return Value::from_string(s); }
  // Containers are built in place, at most one allocation each when the size is known up
  // front; a document's many small containers share the pool's chunks.
  Value::Pool pool;
  using Items = Value::Builder;
  Items items(std::size_t expected) { return Value::Builder::seq(expected, &pool); }
  static void add(Items& items, Value&& v) { items.push(std::move(v)); }
  static Value array(Items& items) { return items.finish(); }
  // Keys made once per walk, each with what orders it: records whose keys come in order
  // (most do) are not sorted.
  using Key = jinja::MapKey;
  static Key key(std::string_view s) { return jinja::MapKey(s); }
  using Fields = Value::Builder;
  Fields fields(std::size_t expected) { return Value::Builder::map(expected, &pool); }
  static void add(Fields& fields, const Key& k, Value&& v) { fields.push(k, std::move(v)); }
  static void add_string(Fields& fields, const Key& k, std::string_view s) { fields.push(k, s); }
  // Keys come out sorted by bytes; for equal keys the later wins.
  static Value object(Fields& fields) { return fields.finish(); }
};

}  // namespace

Marshalled<jinja::Value> kernel_value_from_python(PyObject* object) {
  return marshal_detail::walk<KernelSink>(object);
}

}  // namespace quorlen::py
