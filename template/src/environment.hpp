// What an environment holds; shared by the evaluator and the template objects.
#pragma once

#include <jinja/jinja.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state.hpp"

namespace jinja {

class Registry;

// Defined before the environment, which holds its first template in place (a template
// only points back at its environment).
struct Template::Impl {
  TemplateData data;
  const Environment::Impl* env = nullptr;
};

struct Environment::Impl {
  const Registry* registry = nullptr;
  std::vector<std::pair<std::string, FilterFn>> user_filters;
  TaintedOutputFn tainted_output;  // empty: taint is not tracked
  // The stack of the thread that made the environment, measured once for its compiles and
  // renders (each would otherwise ask the system again).
  StackRoom stack;
  // Templates by name, each entry naming its template by a view of the template's own name
  // (which lives as long as the entry), so that a name is stored once. The first sits here,
  // itself and its entry without a block of their own: most environments hold one (the
  // kernel makes one per render, for one template).
  struct FirstTemplate {
    explicit FirstTemplate(std::unique_ptr<Template::Impl> impl)
        : name(impl->data.name), tpl(std::move(impl)) {}
    std::string_view name;
    Template tpl;
  };
  using Named = std::pair<std::string_view, std::unique_ptr<Template>>;
  std::optional<FirstTemplate> first_template;
  std::vector<Named> more_templates;

  // The template named `name`, or null.
  const Template* find_template(std::string_view name) const {
    if (first_template && first_template->name == name) return &first_template->tpl;
    for (const auto& [n, t] : more_templates) {
      if (n == name) return t.get();
    }
    return nullptr;
  }
  // Stores the template `impl` under its name, in place of any template of that name.
  void put_template(std::unique_ptr<Template::Impl> impl) {
    const std::string_view name = impl->data.name;
    if (!first_template || first_template->name == name) {
      first_template.reset();  // a template replaced is gone before its successor is made
      first_template.emplace(std::move(impl));
      return;
    }
    for (auto& [n, t] : more_templates) {
      if (n == name) {
        t = std::make_unique<Template>(std::move(impl));
        n = name;  // the view of the name of the template it replaced is gone with it
        return;
      }
    }
    more_templates.emplace_back(name, std::make_unique<Template>(std::move(impl)));
  }

  const FilterFn* user_filter(std::string_view name) const {
    for (const auto& [n, fn] : user_filters) {
      if (n == name) return &fn;
    }
    return nullptr;
  }
};

}  // namespace jinja
