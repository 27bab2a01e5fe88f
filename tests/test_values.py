"""Value behaviour of the classes: equality and hashing, pickle and copy, definition export."""

import concurrent.futures
import copy
import json
import multiprocessing
import pickle

import pydantic
import pytest
from hypothesis import given, settings, strategies as st

import quorlen
from definitions import definition, var

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


class Who(pydantic.BaseModel):
    who: str


class AlsoWho(pydantic.BaseModel):
    who: str


def greeting(body="Hi {{ who }}!", validators=Who, **fields):
    return quorlen.Prompt(definition(body, variables={"who": var(trusted=False)}, **fields),
                          validators=validators)


def rendered(who="Ada", **fields):
    return greeting(**fields).render(data={"who": who})


def resolved(who="Ada"):
    composition = quorlen.Composition()
    composition.append(greeting(), Who(who=who))
    return composition.resolve()[0]


def load_row(message="no prompt under `x`"):
    return quorlen.make_prompt_load_error("load_not_found", message).errors[0]


def guarded_report(body="Hi {{ who }}!"):
    return greeting(body).check()


# Each class: a factory called twice for two equal but separate objects, and a factory of an
# object that differs in one field.
VALUES = {
    "FieldError": (load_row, lambda: load_row("another message")),
    "RenderResult": (rendered, lambda: rendered("Bob")),
    "RenderResult-guarded": (
        lambda: greeting().render(data={"who": "Ada"}, guard=quorlen.GuardConfig(enabled=True)),
        rendered),
    "GuardConfig": (lambda: quorlen.GuardConfig(enabled=True, advisory="<untrusted>"),
                    lambda: quorlen.GuardConfig(enabled=True)),
    "Message": (resolved, lambda: resolved("Bob")),
    "CheckReport": (guarded_report, lambda: greeting(metadata={"guard": True}).check()),
    "CheckReport-empty": (lambda: greeting(metadata={"guard": True}).check(), guarded_report),
    "Finding": (lambda: guarded_report().findings[0],
                lambda: greeting(name="other").check().findings[0]),
    "Prompt": (greeting, lambda: greeting("Hello {{ who }}!")),
    "Prompt-other-validators": (greeting, lambda: greeting(validators=AlsoWho)),
    "Prompt-no-validators": (lambda: greeting(validators=None), greeting),
}


@pytest.fixture(params=list(VALUES))
def value_case(request):
    return VALUES[request.param]


def test_equal_values_compare_and_hash_alike(value_case):
    make, make_other = value_case
    a, b, other = make(), make(), make_other()
    assert a is not b
    assert a == b and not a != b
    assert hash(a) == hash(b)
    assert len({a, b}) == 1
    assert a != other and not a == other
    assert a != "not a quorlen value" and a != None  # noqa: E711
    with pytest.raises(TypeError):
        a < b  # noqa: B015


def test_pickle_gives_an_equal_value_under_every_protocol(value_case):
    make, _ = value_case
    value = make()
    for protocol in PROTOCOLS:
        back = pickle.loads(pickle.dumps(value, protocol))
        assert type(back) is type(value)
        assert back == value and hash(back) == hash(value)
        assert repr(back) == repr(value)


def test_copies_are_the_value_itself(value_case):
    value = value_case[0]()
    assert copy.copy(value) is value
    assert copy.deepcopy(value) is value
    nested = copy.deepcopy({"k": [value]})
    assert nested["k"][0] is value


def test_unpickled_prompt_keeps_its_validators_and_renders_alike():
    prompt = greeting()
    back = pickle.loads(pickle.dumps(prompt))
    assert back.render(data={"who": "Ada"}) == prompt.render(data={"who": "Ada"})
    assert back.render(data={"who": "Ada"}).render_hash == rendered().render_hash
    with pytest.raises(quorlen.PromptValidationError):
        back.render(data={})  # still validated by Who, found again by reference


def test_a_prompt_without_validators_stays_without():
    back = pickle.loads(pickle.dumps(greeting(validators=None)))
    with pytest.raises(quorlen.PromptValidationError, match="requires a model or validators"):
        back.render(data={"who": "Ada"})


# Edits of the definition text inside a pickle, each the same length so that the pickle's own
# framing stays intact; unpickling constructs again and refuses what construction refuses.
@pytest.mark.parametrize("before, after, error", [
    (b"Hi {{ who }}!", b"Hi {{ wha }}!", quorlen.PromptRenderError),
    (b"Hi {{ who }}!", b"Hi {% set x", quorlen.PromptRenderError),
    (b'"role":"user"', b'"role":"boss"', quorlen.LoadError),
    (b'"validation_required":false', b'"validation_required":true ', quorlen.PromptValidationError),
], ids=["undeclared-variable", "broken-template", "unknown-role", "uncovered-variable"])
def test_a_tampered_pickle_cannot_make_an_invalid_prompt(before, after, error):
    data = pickle.dumps(greeting(validators=None))
    assert data.count(before) == 1
    with pytest.raises(error):
        pickle.loads(data.replace(before, after.ljust(len(before))))


@pytest.mark.parametrize("cls, state", [
    (quorlen.FieldError, ("field", 1, "message")),
    (quorlen.FieldError, ("field", "code")),
    (quorlen.FieldError, ["field", "code", "message"]),
    (quorlen.RenderResult, ("t", "n", "v", "th", "rh", 5)),
    (quorlen.GuardConfig, (1, None)),
    (quorlen.CheckReport, (("not a finding",),)),
    (quorlen.Prompt, ("{}",)),
    (str, ("x",)),
], ids=["wrong-field-type", "short-state", "list-state", "wrong-optional", "int-for-bool",
        "report-of-strings", "prompt", "foreign-class"])
def test_restoring_checks_the_class_and_every_field(cls, state):
    with pytest.raises(TypeError):
        quorlen._restore(cls, state)


# ---- exceptions ------------------------------------------------------------------------

def raised_by(action):
    with pytest.raises(quorlen.QuorlenError) as info:
        action()
    return info.value


class Rejecting(pydantic.BaseModel):
    who: str = pydantic.Field(min_length=5)
    age: int


ERRORS = {
    "validation": lambda: raised_by(lambda: greeting(validators=Rejecting).render(
        data={"who": "Ada", "age": "x"})),
    "render": lambda: raised_by(lambda: greeting().get_source(variant="nope")),
    "load": lambda: raised_by(lambda: quorlen.Prompt.from_json("{")),
    "prompt-load": lambda: quorlen.make_prompt_load_error("load_io", "too big"),
    "made-by-python": lambda: quorlen.PromptRenderError("by hand"),
}


@pytest.mark.parametrize("make", ERRORS.values(), ids=ERRORS.keys())
def test_exceptions_pickle_with_type_message_and_rows(make):
    exc = make()
    for protocol in PROTOCOLS:
        back = pickle.loads(pickle.dumps(exc, protocol))
        assert type(back) is type(exc)
        assert back.args == exc.args and str(back) == str(exc)
        assert back.errors == exc.errors
        assert all(type(row) is quorlen.FieldError for row in back.errors)


def test_validation_error_keeps_every_row_through_pickle():
    exc = ERRORS["validation"]()
    back = pickle.loads(pickle.dumps(exc))
    assert [(r.field, r.code) for r in back.errors] == [("who", "validation"),
                                                        ("age", "validation")]


def render_in_worker(prompt, data):
    return prompt.render(data=data)


@pytest.fixture(scope="module")
def pool():
    # A fresh interpreter, so classes, prompts and errors are found again by name.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=context) as executor:
        yield executor


def test_prompts_render_in_a_worker_process_as_they_do_here(pool):
    prompt = greeting()
    assert pool.submit(render_in_worker, prompt, {"who": "Ada"}).result() == rendered()


def test_an_error_in_a_worker_process_is_caught_as_a_quorlen_error(pool):
    future = pool.submit(render_in_worker, greeting(validators=Rejecting),
                         {"who": "Ada", "age": 3})
    try:
        future.result()
    except quorlen.QuorlenError as exc:
        assert type(exc) is quorlen.PromptValidationError
        assert [(r.field, r.code) for r in exc.errors] == [("who", "validation")]
    else:
        pytest.fail("the worker's validation error did not reach the parent")


# ---- MergeStrategy and Composition ------------------------------------------------------

@pytest.mark.parametrize("member", [quorlen.MergeStrategy.REPLACE, quorlen.MergeStrategy.MERGE])
def test_merge_strategy_unpickles_and_copies_to_the_same_member(member):
    for protocol in PROTOCOLS:
        assert pickle.loads(pickle.dumps(member, protocol)) is member
    assert copy.copy(member) is member and copy.deepcopy(member) is member


@pytest.mark.parametrize("action", [pickle.dumps, copy.copy, copy.deepcopy])
def test_composition_refuses_pickle_and_copy(action):
    composition = quorlen.Composition()
    composition.append(greeting(), Who(who="Ada"))
    with pytest.raises(TypeError, match="Composition"):
        action(composition)


# ---- export ----------------------------------------------------------------------------

EXPORTED = {
    "bare": definition("Hello"),
    "every-field": definition(
        "{{ b }} {{ a }}", role="system", output_model="Answer",
        variables={"b": var("integer", description="count"),
                   "a": var(["string", "null"], trusted=False)},
        variants={"short": {"body": "{{ a }}", "metadata": {"tone": "dry"}}},
        metadata={"z": [1, 2.5, None, {"k": True}], "a": -3, "guard": "on"}),
    "derived": None,  # filled below from a derivation, which nothing else can save
}


def exported(name):
    if name == "derived":
        return greeting(validators=None).derive(
            {"metadata": {"owner": "ops"}, "output_model": "Reply"},
            strategy=quorlen.MergeStrategy.MERGE)
    return quorlen.Prompt(EXPORTED[name])


@pytest.mark.parametrize("name", EXPORTED)
def test_export_reloads_as_an_equal_prompt(name):
    prompt = exported(name)
    assert quorlen.Prompt(prompt.to_dict()) == prompt
    assert quorlen.Prompt.from_json(prompt.to_json()) == prompt
    assert quorlen.Prompt.from_json(prompt.to_json()).to_json() == prompt.to_json()


def test_export_is_the_sorted_compact_json_form():
    prompt = exported("every-field")
    text = prompt.to_json()
    assert text == json.dumps(prompt.to_dict(), sort_keys=True, separators=(",", ":"),
                              ensure_ascii=False)
    assert list(json.loads(text)) == ["body", "metadata", "name", "output_model", "role",
                                      "variables", "variants"]
    assert prompt.to_dict()["variables"]["a"] == {"trusted": False, "type": ["string", "null"],
                                                  "validation_required": False}
    assert "metadata" not in quorlen.Prompt(EXPORTED["bare"]).to_dict()  # empty maps left out


def test_export_gives_a_new_dict_each_call():
    prompt = exported("every-field")
    first = prompt.to_dict()
    first["metadata"]["z"].append("changed")
    first["name"] = "changed"
    assert prompt.to_dict() == json.loads(prompt.to_json())


def test_reloading_an_export_needs_the_same_validators_object_to_be_equal():
    prompt = greeting()
    assert quorlen.Prompt(prompt.to_dict(), validators=Who) == prompt
    assert quorlen.Prompt.from_json(prompt.to_json(), validators=Who) == prompt
    assert quorlen.Prompt.from_json(prompt.to_json()) != prompt
    assert quorlen.Prompt.from_json(prompt.to_json(), validators=AlsoWho) != prompt


def test_the_same_definition_from_every_format_is_one_prompt():
    from_json = quorlen.Prompt.from_json(
        '{"role": "user", "name": "n", "body": "{{ x }}", "variables": {"x": {"type": "string",'
        ' "trusted": true}}, "metadata": {"n": 1}}')
    from_yaml = quorlen.Prompt.from_yaml(
        "name: n\nrole: user\nbody: '{{ x }}'\nmetadata: {n: 1}\n"
        "variables:\n  x: {type: string, trusted: true}\n")
    from_toml = quorlen.Prompt.from_toml(
        "name = 'n'\nrole = 'user'\nbody = '{{ x }}'\nmetadata = {n = 1}\n"
        "[variables.x]\ntype = 'string'\ntrusted = true\n")
    assert from_json == from_yaml == from_toml
    assert len({from_json, from_yaml, from_toml}) == 1


def test_a_prompt_whose_metadata_holds_nan_still_equals_itself():
    # NaN never equals itself; the definition's written form (NaN as null) does.
    prompt = quorlen.Prompt.from_yaml("name: n\nrole: user\nbody: x\nmetadata: {v: .nan}\n")
    assert prompt.__eq__(prompt) is True
    assert prompt == pickle.loads(pickle.dumps(prompt))
    assert prompt in {prompt} and hash(prompt) == hash(copy.copy(prompt))


json_scalars = (st.none() | st.booleans() | st.integers(min_value=-2**63, max_value=2**64 - 1)
                | st.floats() | st.text(max_size=12))
json_values = st.recursive(json_scalars, lambda inner: st.lists(inner, max_size=3)
                           | st.dictionaries(st.text(max_size=6), inner, max_size=3),
                           max_leaves=12)


@given(metadata=st.dictionaries(st.text(max_size=6), json_values, max_size=4),
       variant_metadata=st.dictionaries(st.text(max_size=6), json_values, max_size=2),
       description=st.none() | st.text(max_size=20),
       name=st.text(min_size=1, max_size=12), role=st.sampled_from(["system", "user", "assistant"]),
       output_model=st.none() | st.text(max_size=12))
@settings(max_examples=150, deadline=None)
def test_any_definition_exports_and_pickles_back_to_an_equal_prompt(
        metadata, variant_metadata, description, name, role, output_model):
    fields = {"output_model": output_model} if output_model is not None else {}
    prompt = quorlen.Prompt(definition(
        "{{ who }}", name=name, role=role, metadata=metadata,
        variables={"who": var(["string", "null"], description=description)},
        variants={"short": {"body": "-", "metadata": variant_metadata}}, **fields))
    for back in (quorlen.Prompt.from_json(prompt.to_json()), quorlen.Prompt(prompt.to_dict()),
                 pickle.loads(pickle.dumps(prompt))):
        assert back == prompt and hash(back) == hash(prompt)
        assert back.to_json() == prompt.to_json()
        assert back.render(Who, data={"who": "x"}) == prompt.render(Who, data={"who": "x"})
