#!/usr/bin/python3
"""Expected renderings for chat_template_test.cpp, made by Jinja2 itself.

Run with Debian's interpreter, which has python3-jinja2:
    /usr/bin/python3 runtime/text/testdata/make_fixtures.py
It writes chat_fixtures.json (the Llama chat templates on a few conversations) and
jinja_cases.json (small templates) next to itself. The environment is the one Hugging Face
tokenizers render chat templates with.
"""
import json
import pathlib
from datetime import datetime

import jinja2
from jinja2 import nodes
from jinja2.ext import Extension
from jinja2.sandbox import ImmutableSandboxedEnvironment

HERE = pathlib.Path(__file__).resolve().parent
BOS, EOS = "<|begin_of_text|>", "<|eot_id|>"
DATE_MARK = "@@strftime_now:{}@@"  # the test puts its own local date here


class Generation(Extension):
    """{% generation %}...{% endgeneration %}, rendered as its body."""

    tags = {"generation"}

    def parse(self, parser):
        lineno = next(parser.stream).lineno
        body = parser.parse_statements(["name:endgeneration"], drop_needle=True)
        return nodes.CallBlock(self.call_method("_render"), [], [], body).set_lineno(lineno)

    def _render(self, caller):
        return caller()


def environment(strftime_now):
    def raise_exception(message):
        raise jinja2.exceptions.TemplateError(message)

    def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
        return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)

    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True,
                                        extensions=[Generation, jinja2.ext.loopcontrols])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    return env


HF = environment(lambda fmt: datetime.now().strftime(fmt))
MARKED = environment(lambda fmt: DATE_MARK.format(fmt))


def chat_context(messages, add_generation_prompt, extra):
    context = dict(messages=messages, tools=None, documents=None, add_generation_prompt=add_generation_prompt,
                   bos_token=BOS, eos_token=EOS)
    context.update(extra)
    return context


SYSTEM = {"role": "system", "content": "You are a concise assistant."}
USER = {"role": "user", "content": "What is the capital of France?"}
TOOL = {"type": "function", "function": {"name": "get_weather", "description": "Current weather in a city",
        "parameters": {"type": "object", "properties": {"city": {"type": "string", "description": "Città"}},
                       "required": ["city"]}}}
CONVERSATIONS = [
    ("one_user", [USER], True),
    ("system_user", [SYSTEM, USER], True),
    ("blanks", [{"role": "system", "content": "  \n Be brief.\t "},
                {"role": "user", "content": " \n  Hello there!  \n\t"}], True),
    ("conversation", [SYSTEM, USER, {"role": "assistant", "content": "Paris."},
                      {"role": "user", "content": "And of Italy? Привет 🦙 — ça va?"}], False),
    ("assistant_last_with_prompt", [USER, {"role": "assistant", "content": " Paris. "}], True),
]
TOOL_CONVERSATION = [
    USER,
    {"role": "assistant", "tool_calls": [{"type": "function", "function": {
        "name": "get_weather", "arguments": {"city": "Zürich"}}}]},
    {"role": "tool", "content": {"temperature": 21.5, "sky": "clear"}},
]


def chat_fixtures():
    cases = []
    for template_name in ("llama-3.0.jinja", "llama-3.1.jinja"):
        source = (HERE / template_name).read_text()
        extras = [("", {})]
        if template_name == "llama-3.1.jinja":
            extras = [("", {"date_string": "07 Mar 2025"}), ("today", {})]
        for suffix, extra in extras:
            for name, messages, prompt in CONVERSATIONS:
                rendered = MARKED.from_string(source).render(chat_context(messages, prompt, extra))
                cases.append({"template": template_name, "name": name + ("_" + suffix if suffix else ""),
                              "messages": messages, "add_generation_prompt": prompt, "extra": extra,
                              "expected": rendered})
        if template_name == "llama-3.1.jinja":
            for name, messages, extra in [
                ("tools_in_user_message", [SYSTEM, USER], {"tools": [TOOL], "date_string": "07 Mar 2025"}),
                ("tools_in_system", [USER], {"tools": [TOOL], "tools_in_user_message": False,
                                             "date_string": "07 Mar 2025"}),
                ("tool_call_and_result", TOOL_CONVERSATION, {"date_string": "07 Mar 2025"}),
            ]:
                rendered = HF.from_string(source).render(chat_context(messages, True, extra))
                cases.append({"template": template_name, "name": name, "messages": messages,
                              "add_generation_prompt": True, "extra": extra, "expected": rendered})
    return cases


MESSAGES = [{"role": "system", "content": " sys "}, {"role": "user", "content": "hi"},
            {"role": "assistant", "content": "hello"}, {"role": "user", "content": "bye"}]

# (name, template, variables)
CASES = [
    # whitespace control
    ("minus markers", "a  {%- if true %} b {% endif -%}  c", {}),
    ("trim_blocks after a block", "{% if true %}\nx\n{% endif %}\ny", {}),
    ("lstrip_blocks before a block", "  {% if true %}\n  x\n  {% endif %}\nend", {}),
    ("lstrip_blocks with tabs", "\t {% if true %}a{% endif %}", {}),
    ("no lstrip after text on the line", "x  {% if true %}y{% endif %}", {}),
    ("no lstrip or trim for output tags", "  {{ 'a' }}\nb", {}),
    ("minus on output tags", "a \n {{- 'x' -}} \n b", {}),
    ("plus markers keep blanks", "  {%+ if true +%}\nx{% endif %}", {}),
    ("comments trim and strip", "a {# c #}\nb  {#- c -#}  d\n  {# c #}\ne{#- x #}", {}),
    ("comment with a dash inside", "a{# - #}b{#-#}c", {}),
    ("windows newlines", "a\r\n{% if true %}\r\nb\r\n{% endif %}\r\nc\rd", {}),
    ("one trailing newline dropped", "x\n\n", {}),
    ("minus markers across lines", "{%- for x in [1, 2] -%}\n  {{ x }}\n{%- endfor %}\n!", {}),
    ("tag ends inside brackets", "{{ {'a': {'b': 1}}}}", {}),
    ("percent brace in a string", "{{ '%}' }}{% if '%}' %}ok{% endif %}", {}),
    # loops
    ("loop variables",
     "{% for x in ['a', 'b', 'c'] %}{{ loop.index0 }}{{ loop.index }}{{ loop.first }}{{ loop.last }}"
     "{{ loop.length }}{{ loop.revindex }}{{ loop.revindex0 }}|{% endfor %}", {}),
    ("loop neighbours and cycle",
     "{% for x in [1, 2, 3] %}{{ loop.previtem }}<{{ x }}>{{ loop.nextitem }} {{ loop.cycle('odd', 'even') }};{% endfor %}",
     {}),
    ("for else", "{% for x in [] %}x{% else %}empty{% endfor %}|{% for x in [1] %}{{ x }}{% else %}no{% endfor %}", {}),
    ("items unpacking", "{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}", {"d": {"z": 1, "a": [2], "m": None}}),
    ("loop over a map gives keys", "{% for k in d %}{{ k }}{% endfor %}", {"d": {"z": 1, "a": 2}}),
    ("loop over text", "{% for c in 'h\u00e9\U0001F999' %}[{{ c }}]{% endfor %}", {}),
    ("loop over undefined", "[{% for x in nothing %}x{% endfor %}]", {}),
    ("break and continue",
     "{% for i in range(10) %}{% if i == 2 %}{% continue %}{% endif %}{% if i == 5 %}{% break %}{% endif %}{{ i }}{% endfor %}",
     {}),
    ("loop filter", "{% for i in range(7) if i is odd %}{{ loop.index }}/{{ loop.length }}:{{ i }} {% endfor %}", {}),
    ("nested loops", "{% for a in [1, 2] %}{% set outer = loop %}{% for b in 'xy' %}{{ outer.index }}{{ b }}{{ loop.index }} {% endfor %}{% endfor %}", {}),
    ("set inside a loop stays inside", "{% set x = 1 %}{% for i in [1, 2] %}[{{ x }}]{% set x = i * 10 %}[{{ x }}]{% endfor %}{{ x }}", {}),
    ("set inside an if leaks", "{% if true %}{% set x = 5 %}{% endif %}{{ x }}", {}),
    ("namespace",
     "{% set ns = namespace(found=false, n=0) %}{% for m in messages %}{% if m.role == 'system' %}"
     "{% set ns.found = true %}{% endif %}{% set ns.n = ns.n + 1 %}{% endfor %}{{ ns.found }} {{ ns.n }}",
     {"messages": MESSAGES}),
    ("namespace from a map", "{% set ns = namespace({'a': 1}, b=2) %}{{ ns.a }}{{ ns.b }}{{ ns.c is defined }}", {}),
    # expressions
    ("arithmetic",
     "{{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7 % -3 }} {{ 7 / 2 }} {{ 2 ** 10 }} {{ 2 ** -1 }} {{ 4 / 2 }} "
     "{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 'ab' * 2 }} {{ 2 * [1] }} {{ [1] + [2] }} {{ 1.5 + 1 }} {{ true + 1 }} "
     "{{ -7.5 // 2 }} {{ 7.5 % 2 }} {{ 10 - 2 - 3 }} {{ 2 ** 3 ** 2 }} {{ -2 ** 2 }}", {}),
    ("float text forms", "{{ 0.1 + 0.2 }} {{ 1e3 }} {{ 1e-5 }} {{ 1e16 }} {{ 3.0 }} {{ 1_000 }} {{ 2.50 }}", {}),
    ("text concatenation", "{{ 'a' ~ 1 ~ none ~ true ~ nothing }} {{ 'a' + 'b' }} {{ \"it's\" }} {{ 'a' 'b' }}", {}),
    ("string escapes", r"{{ 'x\ty' }}|{{ '\u00e9\x41\101' }}|{{ 'a\'b' }}|{{ 'back\\slash' }}|{{ 'keep\d' }}|{{ 'n\nl' }}", {}),
    ("comparisons",
     "{{ 1 < 2 < 3 }} {{ 1 < 2 > 3 }} {{ 'a' in 'abc' }} {{ 'd' not in 'abc' }} {{ 1 == 1.0 }} {{ [1, 2] == [1, 2] }} "
     "{{ 'b' > 'a' }} {{ [1, 2] < [1, 3] }} {{ 2 in [1, 2] }} {{ 'k' in {'k': 1} }} {{ 1 != 2 }} {{ none == none }} "
     "{{ true == 1 }} {{ {'a': 1} == {'a': 1.0} }}", {}),
    ("logic returns operands", "{{ none or 'x' }} {{ 0 and 1 }} {{ 2 and 3 }} {{ not 0 }} {{ not not 'a' }} {{ '' or [] }}|", {}),
    ("conditional expression", "{{ 'y' if true else 'n' }}{{ 'y' if false else 'n' }}[{{ 'y' if false }}]{{ 1 if 0 else 2 if 1 else 3 }}", {}),
    ("literals",
     "{{ True }} {{ false }} {{ None }} {{ none }} {{ [1, 'a', none, true, 1.5] }} {{ {'k': [1, {'n': none}], 'q': \"it's\"} }} "
     "{{ (1, 2)|length }} {{ ()|length }} {{ (1,)|first }} {{ [] }} {{ {} }} {{ [1, 2,] }}", {}),
    ("attribute and item access",
     "{{ d.a }} {{ d['a'] }} {{ d.l[1] }} {{ d.l.0 }} {{ d['items'] }} {{ d.missing is defined }} {{ xs[-1] }} "
     "[{{ xs[10] }}] {{ 'abc'[1] }} {{ d.get('a') }} {{ d.get('zz', 'dflt') }} [{{ d.get('zz') }}]",
     {"d": {"a": 1, "l": [5, 6], "items": "it"}, "xs": [1, 2, 3]}),
    ("slices",
     "{{ xs[1:] }} {{ xs[:-1] }} {{ xs[::-1] }} {{ xs[::2] }} {{ xs[1:3] }} {{ xs[-2:] }} {{ xs[5:] }} {{ xs[3:1] }} "
     "{{ xs[3:1:-1] }} {{ xs[:] }} {{ 'h\u00e9llo'[1:3] }} {{ 'abc'[::-1] }} {{ xs[none:2] }}",
     {"xs": [1, 2, 3, 4]}),
    ("messages slices", "{% for m in messages[1:] %}{{ m.role }} {% endfor %}{{ messages[0]['content'] }}",
     {"messages": MESSAGES}),
    ("unary minus and filters", "{{ -3|abs }} {{ -(3) }} {{ +4 }} {{ - 2.5 }}", {}),
    # filters
    ("text filters",
     "[{{ '  a b \n'|trim }}] [{{ 'xxaxx'|trim('x') }}] {{ 'Hello'|upper }} {{ 'Hello'|lower }} {{ 'hELLO world'|capitalize }} "
     "{{ 'hello wORLD-x(y [z <w'|title }} {{ 'aXa'|replace('a', 'b') }} {{ 'aaa'|replace('a', 'b', 2) }} "
     "{{ 123|string }} {{ none|string }} {{ [1, 'a']|string }}", {}),
    ("unicode case",
     "{{ 'stra\u00dfe'|upper }} {{ '\u01c6emal stra\u00dfe'|title }} {{ '\u00dfx'.capitalize() }} {{ '\u039f\u0394\u039f\u03a3'|lower }} "
     "{{ 'hello wORLD-x(y'.title() }} {{ \"they're bill's\".title() }} {{ '\ufb01ne'.upper() }}", {}),
    ("length and count", "{{ 'h\u00e9'|length }} {{ [1, 2]|length }} {{ {'a': 1}|count }} {{ nothing|length }} {{ messages|length }}",
     {"messages": MESSAGES}),
    ("default", "[{{ nothing|default('d') }}] [{{ nothing|d }}] [{{ ''|default('e') }}] [{{ ''|default('e', true) }}] "
     "[{{ none|default('n') }}] [{{ 0|d('z', boolean=true) }}]", {}),
    ("join first last list",
     "{{ [1, 'a', none]|join }} {{ ['a', 'b']|join(', ') }} {{ [3, 1]|first }} {{ 'abc'|last }} [{{ []|first }}] "
     "{{ 'ab'|list }} {{ {'k': 1, 'j': 2}|list }} {{ messages|join('/', attribute='role') }}",
     {"messages": MESSAGES}),
    ("int and float",
     "{{ '42'|int }} {{ ' 42 '|int }} {{ '4.7'|int }} {{ 'x'|int }} {{ 'x'|int(7) }} {{ 3.9|int }} {{ -3.9|int }} "
     "{{ '1A'|int(base=16) }} {{ true|int }} {{ '2.5'|float }} {{ 'x'|float }} {{ 3|float }} {{ '1e3'|float }}",
     {}),
    ("items filter", "{% for k, v in d|items %}{{ k }}{{ v }}{% endfor %}|{{ nothing|items|list }}", {"d": {"b": 1, "a": 2}}),
    ("tojson",
     "{{ x|tojson }}|{{ x|tojson(indent=2) }}|{{ []|tojson(indent=2) }}|{{ {}|tojson }}|{{ {'b': {'d': 1, 'c': 2}, 'a': 2}|tojson(sort_keys=true) }}"
     "|{{ 'q\"\\\\\n\u0001\u00e9'|tojson }}|{{ 1.0|tojson }}|{{ 1e-05|tojson }}|{{ none|tojson }}",
     {"x": {"name": "Z\u00fcrich \U0001F999", "n": [1, 2.5, None, True, {"k": []}]}}),
    ("select and map",
     "{{ messages|selectattr('role', 'equalto', 'user')|map(attribute='content')|join(',') }} "
     "{{ messages|rejectattr('role', 'in', ['user', 'system'])|map(attribute='role')|list }} "
     "{{ [0, 1, 2, '', 'a']|select|list }} {{ [1, 2, 3, 4]|select('odd')|list }} {{ [1, 2, 3]|reject('even')|list }} "
     "{{ ['a ', ' b']|map('trim')|list }} {{ messages|map(attribute='missing', default='-')|join }} "
     "{{ messages|selectattr('role')|list|length }}",
     {"messages": MESSAGES}),
    # tests
    ("tests",
     "{{ x is defined }}{{ nothing is defined }}{{ nothing is undefined }}{{ none is none }}{{ 'a' is string }}"
     "{{ {} is mapping }}{{ [] is mapping }}{{ [] is iterable }}{{ 'a' is iterable }}{{ 3 is iterable }}{{ nothing is iterable }}"
     "{{ 3 is number }}{{ true is number }}{{ 3.0 is float }}{{ 3 is integer }}{{ true is integer }}{{ true is boolean }}"
     "{{ true is true }}{{ 1 is true }}{{ false is false }}{{ 3 is eq 3 }}{{ 3 is equalto(4) }}{{ 3 is ne 4 }}"
     "{{ 2 is in [1, 2] }}{{ [1] is sequence }}{{ 'a' is sequence }}{{ {} is sequence }}{{ 3 is sequence }}"
     "{{ x is not none }}{{ x is not string }}{{ 3 is odd }}{{ 4 is even }}{{ 9 is divisibleby 3 }}{{ 2 is lt 3 }}"
     "{{ 2 is gt 3 }}{{ 2 is ge 2 }}{{ 'ab' is lower }}{{ 'AB' is upper }}{{ range is callable }}",
     {"x": 1}),
    ("content is mapping or iterable",
     "{% for m in ms %}{% if m.content is mapping or m.content is iterable %}{{ m.content|tojson }}{% else %}{{ m.content }}{% endif %};{% endfor %}",
     {"ms": [{"content": "t"}, {"content": {"a": 1}}, {"content": 5}]}),
    # methods
    ("text methods",
     "[{{ ' a '.strip() }}] [{{ ' a '.lstrip() }}] [{{ ' a '.rstrip() }}] [{{ 'xyaxy'.strip('xy') }}] "
     "{{ 'abc'.startswith('ab') }} {{ 'abc'.startswith(('x', 'a')) }} {{ 'abc'.endswith('bc') }} "
     "{{ ' a  b c '.split() }} {{ 'a,b,,c'.split(',') }} {{ 'a b c'.split(' ', 1) }} {{ ' a  b c '.split(none, 1) }} "
     "{{ 'MiXed'.upper() }} {{ 'MiXed'.lower() }} {{ 'ab ab'.replace('a', 'x') }} {{ 'abc'.replace('', '-') }} "
     "{{ 'h\u00e9llo'.find('l') }} {{ 'abc'.find('z') }} {{ 'banana'.count('a') }} {{ ', '.join(['x', 'y']) }}",
     {}),
    ("map methods", "{{ d.items()|first|last }} {{ d.items()|length }} {{ d.keys()|list }} {{ d.values()|list }} {% for k, v in d.items() %}{{ k }}{{ v }}{% endfor %}",
     {"d": {"b": 1, "a": [2]}}),
    # macros, call blocks, set blocks
    ("macros",
     "{% macro greet(name, greeting='Hello') %}{{ greeting }}, {{ name }}!{% endmacro %}"
     "{{ greet('Ann') }} {{ greet('Bob', greeting='Hi') }} {{ greet(greeting='Yo', name='Cy') }} [{{ greet() }}]", {}),
    ("macro sees variables at call time",
     "{% macro m() %}{{ y }}{% endmacro %}{% set y = 1 %}{{ m() }}{% set y = 2 %}{{ m() }}", {}),
    ("macro varargs and kwargs", "{% macro m(a) %}{{ a }}{{ varargs|join(',') }}{{ kwargs }}{% endmacro %}{{ m(1, 2, 3, k=4) }}", {}),
    ("recursive macro", "{% macro count(n) %}{{ n }}{% if n > 0 %}{{ count(n - 1) }}{% endif %}{% endmacro %}{{ count(3) }}", {}),
    ("call block", "{% macro wrap(tag) %}<{{ tag }}>{{ caller() }}</{{ tag }}>{% endmacro %}{% call wrap('b') %}bold {{ x }}{% endcall %}",
     {"x": "!"}),
    ("call block with arguments",
     "{% macro each(items) %}{% for i in items %}{{ caller(i) }}{% endfor %}{% endmacro %}{% call(x) each([1, 2]) %}[{{ x }}]{% endcall %}",
     {}),
    ("set block", "{% set x %}a{{ 1 + 1 }}b{% endset %}[{{ x }}]", {}),
    ("set tuple", "{% set a, b = 1, 2 %}{{ a }}{{ b }}{% set (c, d) = [3, 4] %}{{ c }}{{ d }}", {}),
    ("globals", "{{ range(3)|list }} {{ range(1, 7, 2)|list }} {{ range(5, 0, -2)|list }} {{ range(0)|list }} {{ dict(a=1, b='x') }}", {}),
    ("undefined values",
     "[{{ u }}][{{ u|default('d') }}][{{ u|length }}][{{ u is none }}][{{ not u }}][{{ u ~ 'x' }}]"
     "[{{ d.missing }}][{{ xs[5] }}][{{ u == none }}][{{ 'x' in u }}][{{ u|string }}][{{ u|trim }}][{{ u|upper }}]",
     {"d": {}, "xs": []}),
    ("constructs of common chat templates",
     "{% for m in messages %}{% if (m.role == 'user') != (loop.index0 % 2 == 1) %}!{% endif %}"
     "{% if not(m.content.startswith('<t>') and m.content.endswith('</t>')) %}{{ m.content.split('</think>')[-1].lstrip('\\n') }}{% endif %}"
     "{% if not loop.first and messages[loop.index0 - 1].role != m.role %}/{% endif %}{% endfor %}"
     "{{ messages|map(attribute='role')|list|tojson }}{{ ('<|im_start|>assistant\\n' if add_generation_prompt) ~ '.' }}",
     {"messages": [{"role": "system", "content": "<t>x</t>"}, {"role": "user", "content": "a"},
                   {"role": "assistant", "content": "<think>r</think>\n\nanswer"}], "add_generation_prompt": True}),
    ("if elif else",
     "{% for n in [1, 2, 3] %}{% if n == 1 %}one{% elif n == 2 %}two{% else %}many{% endif %} {% endfor %}", {}),
    ("generation tag", "{% generation %}x{{ 1 }}{% endgeneration %}y", {}),
    ("hugging face style",
     "{{ bos_token }}{% for m in messages %}{{ m.role|capitalize }}: {{ m.content|trim }}\n{% endfor %}"
     "{% if add_generation_prompt %}Assistant:{% endif %}",
     {"messages": MESSAGES, "bos_token": "<s>", "add_generation_prompt": True}),
]


def jinja_cases():
    cases = []
    for name, source, variables in CASES:
        try:
            expected = HF.from_string(source).render(**variables)
        except Exception as e:
            raise SystemExit(f"case {name!r}: {type(e).__name__}: {e}")
        cases.append({"name": name, "template": source, "variables": variables, "expected": expected})
    return cases


def write(name, value):
    (HERE / name).write_text(json.dumps(value, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")


if __name__ == "__main__":
    write("chat_fixtures.json", chat_fixtures())
    write("jinja_cases.json", jinja_cases())
