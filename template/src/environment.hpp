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

struct Environment::Impl {
  const Registry* registry = nullptr;
  std::vector<std::pair<std::string, FilterFn>> user_filters;
  TaintedOutputFn tainted_output;  // empty: taint is not tracked
  // The stack of the thread that made the environment, measured once for its compiles and
  // renders (each would otherwise ask the system again).
  StackRoom stack;
  // Templates by name. The first sits here without a block of its own: most environments
  // hold one (the kernel makes one per render, for one template).
  using Named = std::pair<std::string, std::unique_ptr<Template>>;
  std::optional<Named> first_template;
  std::vector<Named> more_templates;

  // The template named `name`, or null.
  const Template* find_template(std::string_view name) const {
    if (first_template && first_template->first == name) return first_template->second.get();
    for (const auto& [n, t] : more_templates) {
      if (n == name) return t.get();
    }
    return nullptr;
  }
  // Stores `tpl` under `name`, in place of any template of that name.
  void put_template(std::string name, std::unique_ptr<Template> tpl) {
    if (!first_template) {
      first_template.emplace(std::move(name), std::move(tpl));
      return;
    }
    if (first_template->first == name) {
      first_template->second = std::move(tpl);
      return;
    }
    for (auto& [n, t] : more_templates) {
      if (n == name) {
        t = std::move(tpl);
        return;
      }
    }
    more_templates.emplace_back(std::move(name), std::move(tpl));
  }

  const FilterFn* user_filter(std::string_view name) const {
    for (const auto& [n, fn] : user_filters) {
      if (n == name) return &fn;
    }
    return nullptr;
  }
};

struct Template::Impl {
  TemplateData data;
  const Environment::Impl* env = nullptr;
};

}  // namespace jinja
