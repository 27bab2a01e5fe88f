#include "environment.hpp"

#include <algorithm>
#include <string_view>

#include "analysis.hpp"
#include "builtins/registry.hpp"
#include "parser.hpp"

namespace jinja {

namespace {

// The builtins a compile has looked up, by name. A template uses the same few filters and
// tests again and again, and a registry lookup (a binary search comparing names) costs
// several times a scan of the few names seen. The slots are left uninitialised until used,
// so a template without filters pays nothing.
template <class Fn>
class RecentLookups {
 public:
  template <class Lookup>
  Fn find(std::string_view name, Lookup lookup) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (std::string_view(slots_[i].name, slots_[i].size) == name) return slots_[i].fn;
    }
    const Fn fn = lookup(name);
    slots_[count_ < kSlots ? count_++ : next_++ % kSlots] = {name.data(), name.size(), fn};
    return fn;
  }

 private:
  struct Slot {
    const char* name;
    std::size_t size;
    Fn fn;
  };
  static constexpr std::size_t kSlots = 8;
  Slot slots_[kSlots];
  std::size_t count_ = 0, next_ = 0;
};

// Binds each filter and test use to its builtin once, at compile time. A filter the
// environment adds still takes precedence at render time, so adding one later is honoured.
void resolve_builtins(Ast& ast, const Registry& registry) {
  RecentLookups<BuiltinFilter> filters;
  RecentLookups<BuiltinTest> tests;
  for (Expr& e : ast.exprs) {
    if (e.kind == ExprKind::Filter) {
      e.filter.builtin = filters.find(e.name, [&](std::string_view n) { return registry.filter(n); });
    } else if (e.kind == ExprKind::Test) {
      e.test.builtin = tests.find(e.name, [&](std::string_view n) { return registry.test(n); });
    }
  }
}

// Compiles `source` (which `impl` owns, or the caller lends) into `impl` and stores the
// template under `name`.
std::expected<void, Error> add_compiled(Environment::Impl& env, std::string name,
                                        std::unique_ptr<Template::Impl> impl,
                                        std::string_view source) {
  // One line ending at the very end of the source is not part of the output.
  if (source.ends_with('\n')) source.remove_suffix(1);
  if (source.ends_with('\r')) source.remove_suffix(1);
  impl->data.name = name;
  impl->data.source = source;
  impl->env = &env;
  auto ast = parse_template(impl->data.source, env.stack.for_this_thread());
  if (!ast) {
    Error e = std::move(ast.error());
    e.template_name = std::move(name);
    return std::unexpected(std::move(e));
  }
  impl->data.ast = std::move(*ast);
  resolve_builtins(impl->data.ast, *env.registry);
  auto tpl = std::make_unique<Template>(std::move(impl));
  for (auto& [n, t] : env.templates) {
    if (n == name) {
      t = std::move(tpl);
      return {};
    }
  }
  env.templates.emplace_back(std::move(name), std::move(tpl));
  return {};
}

}  // namespace

Environment::Environment() : impl_(std::make_unique<Impl>()) {
  impl_->registry = &Registry::standard();
}

Environment::~Environment() = default;

void Environment::add_filter(std::string name, FilterFn fn) {
  for (auto& [n, f] : impl_->user_filters) {
    if (n == name) {
      f = std::move(fn);
      return;
    }
  }
  impl_->user_filters.emplace_back(std::move(name), std::move(fn));
}

void Environment::set_tainted_output(TaintedOutputFn writer) {
  impl_->tainted_output = std::move(writer);
}

std::expected<void, Error> Environment::add_template(std::string name, std::string source) {
  auto impl = std::make_unique<Template::Impl>();
  impl->data.owned = std::move(source);
  const std::string_view text = impl->data.owned;
  return add_compiled(*impl_, std::move(name), std::move(impl), text);
}

std::expected<void, Error> Environment::add_borrowed_template(std::string name,
                                                              std::string_view source) {
  return add_compiled(*impl_, std::move(name), std::make_unique<Template::Impl>(), source);
}

std::expected<const Template*, Error> Environment::get_template(std::string_view name) const {
  for (const auto& [n, t] : impl_->templates) {
    if (n == name) return t.get();
  }
  return std::unexpected(Error{ErrorKind::TemplateNotFound,
                               "template " + std::string(name) + " does not exist", std::nullopt,
                               0});
}

std::vector<std::string> Environment::global_names() const {
  return impl_->registry->global_names();
}

Template::Template(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Template::~Template() = default;

std::expected<std::string, Error> Template::render(Value context,
                                                  const RenderOptions& options) const {
  State state(*impl_->env, impl_->data, std::move(context), options);
  return state.render();
}

std::vector<std::string> Template::undeclared_variables() const {
  return analyze_undeclared(impl_->data.ast);
}

}  // namespace jinja
