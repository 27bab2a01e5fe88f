#include "environment.hpp"

#include <algorithm>
#include <string_view>

#include "analysis.hpp"
#include "builtins/registry.hpp"
#include "parser.hpp"

namespace jinja {

namespace {

// Compiles `source` (which `impl` owns, or the caller lends) into `impl` and stores the
// template under `name`.
std::expected<void, Error> add_compiled(Environment::Impl& env, std::string&& name,
                                        std::unique_ptr<Template::Impl> impl,
                                        std::string_view source) {
  // One line ending at the very end of the source is not part of the output.
  if (source.ends_with('\n')) source.remove_suffix(1);
  if (source.ends_with('\r')) source.remove_suffix(1);
  impl->data.name = std::move(name);
  impl->data.source = source;
  impl->env = &env;
  // Each filter and test use is bound to its builtin as it is parsed. A filter the
  // environment adds still takes precedence at render time, so adding one later is honoured.
  auto parsed = parse_template_into(impl->data.ast, impl->data.source,
                                    env.stack.for_this_thread(), env.registry);
  if (!parsed) {
    Error e = std::move(parsed.error());
    e.template_name = std::move(impl->data.name);
    return std::unexpected(std::move(e));
  }
  env.put_template(std::move(impl));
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
  if (const Template* found = impl_->find_template(name)) return found;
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
