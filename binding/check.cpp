/*
 * Exposes the advisory check's report to Python as two read-only classes, CheckReport and Finding,
 * whose instances hold plain C++ copies (ReportData, FindingData) of a consumer report.
 * make_check_report converts a consumer::CheckReport once; after that every getter, repr, length,
 * comparison and hash reads the stored copy, and the findings getter builds new Finding objects on
 * each read. The Fields structs give the generic reduce, compare, hash and restore helpers a type
 * object and a member list. The FieldCodec specialisation lets the report's vector of findings
 * travel through pickling as a tuple of Finding. Both type objects are created on first use and
 * then reused.
 */
#include "check.hpp"

#include <optional>
#include <string>
#include <vector>

#include "py/call.hpp"
#include "py/object.hpp"
#include "quote.hpp"
#include "value.hpp"

namespace quorlen::py {
namespace {

// A finding as Python sees it: the kind as its text, whose datum the detail already names.
struct FindingData {
  // The prompt's name, copied from the consumer finding.
  std::string prompt;
  // Empty for a finding about the prompt as a whole; the Python getter turns that into None.
  std::optional<std::string> variant;
  std::string kind;
  std::string detail;
  // Member-wise equality over all four fields, which also gives std::vector<FindingData> its ==.
  friend bool operator==(const FindingData&, const FindingData&) = default;
};

// Describes Finding to the generic reduce, compare, hash and restore helpers: its payload type,
// its type object and the members they work over, in this order.
struct FindingFields {
  using Type = FindingData;
  static PyTypeObject* type() { return finding_type(); }
  static constexpr auto members = std::tuple{&FindingData::prompt, &FindingData::variant,
                                             &FindingData::kind, &FindingData::detail};
};

// The payload of a CheckReport: the findings in the order the consumer report listed them.
struct ReportData {
  std::vector<FindingData> findings;
};

// The report's counterpart of FindingFields; its single member is pickled through the FieldCodec
// specialisation below.
struct ReportFields {
  using Type = ReportData;
  static PyTypeObject* type() { return check_report_type(); }
  static constexpr auto members = std::tuple{&ReportData::findings};
};

}  // namespace

// The findings of a report pickle as a tuple of Finding objects.
template <>
struct FieldCodec<std::vector<FindingData>> {
  // Text describing the accepted pickled shape, for use when from_python rejects a value.
  static constexpr std::string_view kExpected = "a tuple of Finding";
  static Ref to_python(const std::vector<FindingData>& findings) {
    PyTypeObject* type = finding_type();
    // Without the Finding class no item can be built, so an empty Ref reports the failure.
    if (!type) return Ref();
    // The tuple is sized up front and filled by index; if a later item fails, dropping the Ref
    // frees the partly filled tuple.
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(findings.size())));
    if (!tuple) return Ref();
    for (std::size_t i = 0; i < findings.size(); ++i) {
      Ref item = make_instance(type, findings[i]);
      if (!item) return Ref();
      // PyTuple_SetItem steals the item's reference, so the Ref gives it up with release() rather
      // than dropping it.
      PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return tuple;
  }
  static Result<std::optional<std::vector<FindingData>>> from_python(PyObject* o) {
    PyTypeObject* type = finding_type();
    // A failed type creation is an error to raise, unlike a wrong shape, which the code below
    // reports as nullopt.
    if (!type) return raised();
    // Only an exact tuple is accepted; a list or a tuple subclass is a shape mismatch.
    if (!PyTuple_CheckExact(o)) return std::nullopt;
    std::vector<FindingData> findings;
    for (Py_ssize_t i = 0; i < PyTuple_Size(o); ++i) {
      PyObject* item = PyTuple_GetItem(o, i);
      // Exact type check: each item must be a Finding itself, and its stored FindingData is then
      // copied into the vector.
      if (!Py_IS_TYPE(item, type)) return std::nullopt;
      findings.push_back(payload<FindingData>(item));
    }
    return findings;
  }
};

namespace {

// ---- Finding ---------------------------------------------------------------------------

template <std::string FindingData::*Member>
PyObject* finding_text(PyObject* self) {
  // Shared body of the three text getters; the template argument picks which string member is
  // returned as a new str.
  return str(payload<FindingData>(self).*Member).release();
}

PyObject* finding_variant(PyObject* self) {
  const auto& variant = payload<FindingData>(self).variant;
  // Py_RETURN_NONE returns a new reference to None for a prompt-level finding.
  if (!variant) Py_RETURN_NONE;
  return str(*variant).release();
}

// Builds the repr from quoted texts in the form Finding(prompt=..., variant=..., kind=...,
// detail=...), with quoted_option rendering the optional variant.
PyObject* finding_repr(PyObject* self) {
  const FindingData& f = payload<FindingData>(self);
  std::string out = "Finding(prompt=";
  append_quoted(out, f.prompt);
  out += ", variant=" + quoted_option(f.variant) + ", kind=";
  append_quoted(out, f.kind);
  out += ", detail=";
  append_quoted(out, f.detail);
  out += ')';
  return str(out).release();
}

// Every entry has a null setter, so all four attributes are read-only from Python.
PyGetSetDef finding_getset[] = {
    {"prompt", getter<finding_text<&FindingData::prompt>>, nullptr, "The prompt's name.",
     nullptr},
    {"variant", getter<finding_variant>, nullptr,
     "The variant the finding concerns, or None for a prompt-level finding.", nullptr},
    {"kind", getter<finding_text<&FindingData::kind>>, nullptr,
     "The finding's kind, e.g. \"untrusted_without_guard\".", nullptr},
    {"detail", getter<finding_text<&FindingData::detail>>, nullptr,
     "What to change; names only, never a bound value.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// reduce_method makes a Finding picklable from its four members; the copy and deepcopy entries
// come from shared constants.
PyMethodDef finding_methods[] = {
    reduce_method<FindingFields>(),
    kCopyMethod,
    kDeepCopyMethod,
    {nullptr, nullptr, 0, nullptr},
};

// Comparison and hashing both go through FindingFields, so two Finding objects with equal texts
// are equal and hash alike.
PyType_Slot finding_slots[] = {
    {Py_tp_doc, const_cast<char*>("One finding of Prompt.check(): the prompt, the variant where "
                                  "it applies, the kind and an actionable detail.\n\n"
                                  "Findings compare and hash by their four texts, and pickle.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<FindingData>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary<finding_repr>)},
    {Py_tp_getset, finding_getset},
    {Py_tp_methods, finding_methods},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare<FindingFields>)},
    {Py_tp_hash, reinterpret_cast<void*>(hash<FindingFields>)},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION means Python cannot call the class; instances come from
// make_check_report, the findings getter, FieldCodec and unpickling.
PyType_Spec finding_spec = {"quorlen.Finding", static_cast<int>(sizeof(Instance<FindingData>)),
                            0, kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, finding_slots};

// ---- CheckReport -----------------------------------------------------------------------

const std::vector<FindingData>& findings_of(PyObject* self) {
  // The report's C++ findings, read in place by every report slot below.
  return payload<ReportData>(self).findings;
}

// A new list of new Finding objects is built on each read, so changing the returned list never
// alters the report.
PyObject* report_findings(PyObject* self) {
  PyTypeObject* type = finding_type();
  if (!type) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const FindingData& finding : findings_of(self)) {
    Ref item = make_instance(type, finding);
    // On any failure the list and item Refs are dropped, releasing what was built so far, and the
    // pending exception is the result.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// Both passed and is_empty map here: true exactly when the findings vector is empty.
PyObject* report_passed(PyObject* self) { return PyBool_FromLong(findings_of(self).empty()); }

Py_ssize_t report_len(PyObject* self) {
  // The sq_length slot: len(report) is the count of stored findings.
  return static_cast<Py_ssize_t>(findings_of(self).size());
}

PyObject* report_repr(PyObject* self) {
  // The repr shows only the count, for example CheckReport(findings=2), not the findings
  // themselves.
  return str("CheckReport(findings=" + std::to_string(findings_of(self).size()) + ")").release();
}

PyGetSetDef report_getset[] = {
    {"findings", getter<report_findings>, nullptr,
     "A new list of the findings, in order, on every read.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// passed and is_empty are two names bound to the same C function.
PyMethodDef report_methods[] = {
    {"passed", noargs<report_passed>, METH_NOARGS,
     "passed($self)\n--\n\nTrue when the report has no findings: the lint passed."},
    {"is_empty", noargs<report_passed>, METH_NOARGS,
     "is_empty($self)\n--\n\nThe same as passed(): True when there are no findings."},
    reduce_method<ReportFields>(),
    kCopyMethod,
    kDeepCopyMethod,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot report_slots[] = {
    {Py_tp_doc, const_cast<char*>("The ordered, read-only output of Prompt.check(); empty means "
                                  "the lint passed. len() is the number of findings.\n\n"
                                  "Reports compare and hash by their findings, and pickle.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ReportData>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare<ReportFields>)},
    {Py_tp_hash, reinterpret_cast<void*>(hash<ReportFields>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary<report_repr>)},
    {Py_tp_getset, report_getset},
    {Py_tp_methods, report_methods},
    {Py_sq_length, reinterpret_cast<void*>(length<report_len>)},
    {0, nullptr},
};

// Like Finding, a CheckReport cannot be made by calling the class; make_check_report and
// unpickling build it.
PyType_Spec report_spec = {"quorlen.CheckReport", static_cast<int>(sizeof(Instance<ReportData>)), 0,
                           kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, report_slots};

}  // namespace

// Each ValueClass pairs a type getter with the restore helper instantiated for its Fields.
const ValueClass kFindingValue{finding_type, restore<FindingFields>};
const ValueClass kCheckReportValue{check_report_type, restore<ReportFields>};

PyTypeObject* check_report_type() {
  static PyObject* type = nullptr;  // one class for the life of the process
  return once(type, [] { return PyType_FromSpec(&report_spec); });
}

PyTypeObject* finding_type() {
  static PyObject* type = nullptr;
  return once(type, [] { return PyType_FromSpec(&finding_spec); });
}

// Copies every consumer finding into FindingData, converting its kind to text, then moves the
// whole ReportData into a new CheckReport; the consumer report is not referenced afterwards.
Ref make_check_report(const consumer::CheckReport& report) {
  PyTypeObject* type = check_report_type();
  // Returns an empty Ref before any copying when the class cannot be created.
  if (!type) return Ref();
  ReportData data;
  for (const consumer::Finding& f : report.findings)
    data.findings.push_back(
        FindingData{f.prompt, f.variant, std::string(consumer::to_string(f.kind)), f.detail});
  return make_instance(type, std::move(data));
}

}  // namespace quorlen::py
