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
  // Templates by name. The first sits here, itself and its entry without a block of their
  // own: most environments hold one (the kernel makes one per render, for one template).
  struct FirstTemplate {
    FirstTemplate(std::string n, std::unique_ptr<Template::Impl> impl)
        : name(std::move(n)), tpl(std::move(impl)) {}
    std::string name;
    Template tpl;
  };
  using Named = std::pair<std::string, std::unique_ptr<Template>>;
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
  // Stores the template `impl` under `name`, in place of any template of that name.
  void put_template(std::string name, std::unique_ptr<Template::Impl> impl) {
    if (!first_template || first_template->name == name) {
      first_template.reset();  // a template replaced is gone before its successor is made
      first_template.emplace(std::move(name), std::move(impl));
      return;
    }
    for (auto& [n, t] : more_templates) {
      if (n == name) {
        t = std::make_unique<Template>(std::move(impl));
        return;
      }
    }
    more_templates.emplace_back(std::move(name), std::make_unique<Template>(std::move(impl)));
  }

  const FilterFn* user_filter(std::string_view name) const {
    for (const auto& [n, fn] : user_filters) {
      if (n == name) return &fn;
    }
    return nullptr;
  }
};

}  // namespace jinja
