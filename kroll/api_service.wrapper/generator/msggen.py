#!/usr/bin/env python3
"""Generates the C++ classes of the Kroll API messages from the schema files.

Schema files (*.schema) are line-based; '#' starts a comment:

    package Kroll.Pharmacy.Api.Data          applies to the entries that follow
    enum TSex u8                             u8, s8 or u16; optional module=<stem>
      SexUnknown SexMale SexFemale           value names, numbered 0, 1, 2, ...
    message CentralMaintLink                 the wire name; optional class=<name>
      1 CentralMaintId int32                 number, member name, type [= default]
      8 Link TCentralMaintLink               an embedded message (by class name)
      16 Alerts TWorkflowCommentAlert[]      '[]' marks a repeated field

Field types: int32, bool, double, date (a double), string, bytes, an enumeration or a
message class of any schema file given. Repeated fields take a message class, string
or int32. The order of a message's lines is its order on the wire.

Output, under --out: one header per module (kroll/api_service.wrapper/<module>.h, the
module named after the package path: <package>.<wire name>_Unit for a message,
<package>.<type name without T>_Enum_Unit for an enumeration), --chunks source files
holding the field tables and methods of the messages, and the registration routine.
With --catalogue, a test catalogue of every message and enumeration instead of the
registration routine. Files are rewritten only when their text changes, so an edit of
one message recompiles only what includes it.

    msggen.py --out DIR [--chunks N] [--import FILE]... [--catalogue] [--list] FILE...

Files named by --import provide types only; the FILE arguments are generated.
--list prints the files that would be written, separated by ';', and writes nothing.
"""

import argparse
import math
import os
import re
import sys
import textwrap

FOLDER = "kroll/api_service.wrapper"

SCALARS = {
    "int32": "int32_t",
    "bool": "bool",
    "double": "double",
    "date": "double",
    "string": "std::string",
    "bytes": "TBytes",
}

ENUM_KINDS = {"u8": ("uint8_t", 0, 255), "s8": ("int8_t", -128, 127), "u16": ("uint16_t", 0, 65535)}

# Names a member must not take: C++ keywords (the schema's names are capitalised, so
# these rarely matter) and the operations every message class declares.
CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t
char16_t char32_t class compl concept const consteval constexpr constinit const_cast
continue co_await co_return co_yield decltype default delete do double dynamic_cast else
enum explicit export extern false float for friend goto if inline int long mutable
namespace new noexcept not not_eq nullptr operator or or_eq private protected public
register reinterpret_cast requires return short signed sizeof static static_assert
static_cast struct switch template this thread_local throw true try typedef typeid
typename union unsigned using virtual void volatile wchar_t while xor xor_eq
""".split())
MESSAGE_OPERATIONS = {
    "Make", "RegisterMessageUnit", "MessageInfo", "NameOfProtoMessage", "EncodeData",
    "DecodeData", "Encode", "Decode", "EncodeValue", "EncodeField", "DecodeValue",
    "DecodeField", "ToJSON", "AppendJSONFields",
}


class SchemaError(Exception):
    pass


def strip_type_prefix(name):
    """TSex -> Sex; ToDoType and GenericLabelItem have no T prefix and stay."""
    return name[1:] if re.match(r"^T[A-Z]", name) else name


class Enum:
    def __init__(self, name, kind, package, module_stem, where):
        self.name = name
        self.kind = kind
        self.package = package
        self.stem = module_stem or strip_type_prefix(name)
        self.values = []
        self.where = where
        self.emit = False
        self.doc = []

    @property
    def module(self):
        return f"{self.package}.{self.stem}_Enum_Unit"

    @property
    def value_prefix(self):
        return strip_type_prefix(self.name).lower()


class Field:
    def __init__(self, number, name, type_name, repeated, default, where):
        self.number = number
        self.name = name
        self.member = None
        self.type_name = type_name
        self.repeated = repeated
        self.default = default
        self.where = where
        self.target = None  # the Enum or Message a named type resolves to


class Message:
    def __init__(self, wire_name, class_name, package, where):
        self.wire_name = wire_name
        self.name = class_name or "T" + wire_name
        self.package = package
        self.fields = []
        self.where = where
        self.emit = False
        self.doc = []

    @property
    def module(self):
        return f"{self.package}.{self.wire_name}_Unit"

    @property
    def full_name(self):
        return f"{self.package}.{self.wire_name}"


IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
DOTTED = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*$")


def parse_options(tokens, allowed, where):
    options = {}
    for token in tokens:
        key, sep, value = token.partition("=")
        if not sep or key not in allowed or not IDENT.match(value):
            raise SchemaError(f"{where}: unexpected '{token}'")
        options[key] = value
    return options


def parse_file(path, enums, messages):
    package = None
    current = None
    doc = []  # the comment lines right above an entry describe it
    with open(path, encoding="utf-8") as stream:
        for line_no, raw in enumerate(stream, 1):
            where = f"{path}:{line_no}"
            line = raw.split("#", 1)[0].rstrip()
            if not line.strip():
                if raw.lstrip().startswith("#") and not raw[0].isspace():
                    doc.append(raw.strip()[1:].strip())
                else:
                    doc = []
                continue
            tokens = line.split()
            if not raw[0].isspace():
                current = None
                keyword = tokens[0]
                if keyword == "package" and len(tokens) == 2 and DOTTED.match(tokens[1]):
                    package = tokens[1]
                elif keyword in ("enum", "message") and len(tokens) >= 2:
                    if package is None:
                        raise SchemaError(f"{where}: no package before this {keyword}")
                    if not IDENT.match(tokens[1]):
                        raise SchemaError(f"{where}: bad name '{tokens[1]}'")
                    if keyword == "enum":
                        if len(tokens) < 3 or tokens[2] not in ENUM_KINDS:
                            raise SchemaError(f"{where}: enum needs a width: u8, s8 or u16")
                        options = parse_options(tokens[3:], {"module"}, where)
                        current = Enum(tokens[1], tokens[2], package, options.get("module"), where)
                        current.doc = doc
                        enums.append(current)
                    else:
                        options = parse_options(tokens[2:], {"class"}, where)
                        current = Message(tokens[1], options.get("class"), package, where)
                        current.doc = doc
                        messages.append(current)
                else:
                    raise SchemaError(f"{where}: cannot read '{line.strip()}'")
                doc = []
            elif isinstance(current, Enum):
                for token in tokens:
                    if not IDENT.match(token):
                        raise SchemaError(f"{where}: bad value name '{token}'")
                    current.values.append(token)
            elif isinstance(current, Message):
                current.fields.append(parse_field(tokens, where))
            else:
                raise SchemaError(f"{where}: indented line outside an enum or message")


def parse_field(tokens, where):
    default = None
    if "=" in tokens:
        at = tokens.index("=")
        if at != 3 or len(tokens) != 5:
            raise SchemaError(f"{where}: expected 'number name type = default'")
        default = tokens[4]
        tokens = tokens[:3]
    if len(tokens) != 3:
        raise SchemaError(f"{where}: expected 'number name type [= default]'")
    number, name, type_name = tokens
    if not number.isdigit() or not 1 <= int(number) <= 536870911:
        raise SchemaError(f"{where}: bad field number '{number}'")
    if not IDENT.match(name):
        raise SchemaError(f"{where}: bad field name '{name}'")
    repeated = type_name.endswith("[]")
    if repeated:
        type_name = type_name[:-2]
    if not IDENT.match(type_name):
        raise SchemaError(f"{where}: bad type '{type_name}'")
    return Field(int(number), name, type_name, repeated, default, where)


def member_name(name):
    """The C++ member for a schema field name: a name reserved to the implementation
    (a leading underscore before a capital, as in _Type, or a double underscore) loses
    its leading underscores; a keyword gains a trailing one."""
    if re.match(r"^_[A-Z_]", name) or "__" in name:
        name = name.lstrip("_").replace("__", "_") or "Field"
    if name in CPP_KEYWORDS or name in MESSAGE_OPERATIONS:
        name += "_"
    return name


def resolve(enums, messages):
    types = {}
    for item in enums + messages:
        if item.name in types or item.name in SCALARS:
            raise SchemaError(f"{item.where}: type {item.name} is declared twice")
        types[item.name] = item
    modules = {}
    full_names = {}
    for item in enums + messages:
        if item.module in modules:
            raise SchemaError(f"{item.where}: module {item.module} is declared twice")
        modules[item.module] = item
    for message in messages:
        if message.full_name in full_names:
            raise SchemaError(f"{message.where}: message {message.full_name} is declared twice")
        full_names[message.full_name] = message
    value_names = {}
    for enum in enums:
        if not enum.values:
            continue
        if len(enum.values) - 1 > ENUM_KINDS[enum.kind][2]:
            raise SchemaError(f"{enum.where}: {enum.name} has more values than its width holds")
        for value in enum.values:
            constant = enum.value_prefix + value
            if constant in value_names:
                raise SchemaError(f"{enum.where}: value {constant} is declared twice")
            value_names[constant] = enum
    for message in messages:
        numbers = set()
        members = set()
        for field in message.fields:
            if field.number in numbers:
                raise SchemaError(f"{field.where}: field number {field.number} is used twice")
            numbers.add(field.number)
            field.member = member_name(field.name)
            if field.member in members or field.member == message.name:
                raise SchemaError(f"{field.where}: member {field.member} clashes")
            members.add(field.member)
            if field.type_name not in SCALARS:
                if field.type_name not in types:
                    raise SchemaError(f"{field.where}: unknown type {field.type_name}")
                field.target = types[field.type_name]
            if field.repeated and not (isinstance(field.target, Message) or
                                       field.type_name in ("string", "int32")):
                raise SchemaError(f"{field.where}: only messages, string and int32 can repeat")
            check_default(field)
        if len(message.fields) > 65535:
            raise SchemaError(f"{message.where}: too many fields")
    check_no_cycles(messages)


def check_default(field):
    if field.default is None:
        return
    value = field.default
    if field.repeated or isinstance(field.target, Message) or field.type_name in ("string", "bytes"):
        raise SchemaError(f"{field.where}: this field cannot have a default")
    if field.type_name == "bool":
        if value not in ("true", "false"):
            raise SchemaError(f"{field.where}: a bool default is true or false")
    elif field.type_name in ("double", "date"):
        try:
            number = float(value)
        except ValueError:
            number = math.nan
        if not math.isfinite(number):
            raise SchemaError(f"{field.where}: bad default '{value}'")
    else:
        if not re.match(r"^-?\d+$", value):
            raise SchemaError(f"{field.where}: bad default '{value}'")
        low, high = (-2**31, 2**31 - 1)
        if isinstance(field.target, Enum):
            low, high = ENUM_KINDS[field.target.kind][1:]
        if not low <= int(value) <= high:
            raise SchemaError(f"{field.where}: default {value} is out of range")


def check_no_cycles(messages):
    state = {}

    def visit(message, path):
        if state.get(message.name) == "done":
            return
        if state.get(message.name) == "open":
            raise SchemaError(f"{message.where}: messages contain each other: "
                              + " -> ".join(path + [message.name]))
        state[message.name] = "open"
        for field in message.fields:
            if isinstance(field.target, Message):
                visit(field.target, path + [message.name])
        state[message.name] = "done"

    for message in messages:
        visit(message, [])


# ---------------------------------------------------------------------------------
# C++ text


def header_path(module):
    return f"{FOLDER}/{module}.h"


def banner(sources):
    names = ", ".join(sorted({os.path.basename(s) for s in sources})) or "no schema"
    lines = textwrap.wrap(f"Generated by msggen.py from {names}. Do not edit: change the schema.",
                          86)
    return "".join(f"// {line}\n" for line in lines)


def comment(text):
    return [f"// {line}" for line in textwrap.wrap(text, 86)]


def schema_of(item):
    return item.where.rsplit(":", 1)[0]


def enum_header(enum):
    ctype, low, high = ENUM_KINDS[enum.kind]
    sort = {"u8": "an unsigned byte", "s8": "a signed byte", "u16": "an unsigned 16-bit number"}
    widen = "with its sign" if enum.kind == "s8" else "with zeros"
    lines = [
        "#pragma once",
        banner([schema_of(enum)]).rstrip(),
        f"// {enum.module}: the enumeration {enum.name}, held in {sort[enum.kind]}.",
        f"// On the wire an int32 field: the value widened to 32 bits {widen}; read back,",
        f"// the low {'16 bits' if enum.kind == 'u16' else 'byte'} of the int32 is kept, "
        "whatever value it names.",
        "// EncodeEnumField and DecodeEnumField of cProtoBufUtils.h write and read it.",
        "",
        "#include <cstdint>",
        "",
        '#include "kroll/link/cProtoBufUtils.h"',
        "",
        "namespace orv {",
        "",
    ]
    lines += comment(" ".join(enum.doc))
    if enum.values:
        lines.append(f"enum {enum.name} : {ctype} {{")
        for number, value in enumerate(enum.values):
            lines.append(f"  {enum.value_prefix}{value} = {number},")
        lines.append("};")
    else:
        lines.append(f"// Values have no names: any number from {low} to {high}.")
        lines.append(f"enum {enum.name} : {ctype} {{}};")
    lines += ["", "}  // namespace orv", ""]
    return "\n".join(lines)


def member_type(field, member_names):
    target = field.target
    if target is None:
        if field.repeated:
            return "TDynArrayString" if field.type_name == "string" else "std::vector<int32_t>"
        return SCALARS[field.type_name]
    # A member that shares its name with a type (a field ToDoType of type ToDoType)
    # hides that type inside the class, so such types are spelled with the namespace.
    if isinstance(target, Enum):
        return ("::orv::" if target.name in member_names else "") + target.name
    if field.repeated:
        alias = f"TDynArray{target.wire_name}"
        return ("::orv::" if alias in member_names else "") + alias
    return f"std::unique_ptr<{'::orv::' if target.name in member_names else ''}{target.name}>"


def member_initialiser(field, ctype):
    if field.default is None:
        if field.target is None and not field.repeated and field.type_name in (
                "int32", "bool", "double", "date"):
            return {"int32": " = 0", "bool": " = false"}.get(field.type_name, " = 0.0")
        if isinstance(field.target, Enum):
            return "{}"
        return ""
    if isinstance(field.target, Enum):
        return f" = static_cast<{ctype}>({field.default})"
    if field.type_name in ("double", "date"):
        return f" = {float(field.default)!r}"
    return f" = {field.default}"


def message_header(message):
    includes = set()
    for field in message.fields:
        if field.target is not None and field.target is not message:
            includes.add(header_path(field.target.module))
    member_names = {f.member for f in message.fields}
    std_includes = ["<cstdint>", "<memory>", "<string>", "<vector>"]
    lines = ["#pragma once", banner([schema_of(message)]).rstrip()]
    lines += comment(
        f'{message.module}: {message.name}, wire name "{message.wire_name}", registered as '
        f'"{message.full_name}". Follows the per-message contract of cProtoMessage.h: members '
        "in declaration order, which is the order on the wire, each with its field number. "
        "The message owns its embedded and repeated messages.")
    lines.append("")
    lines += [f"#include {name}" for name in std_includes]
    lines.append("")
    lines.append('#include "kroll/api_service.wrapper/KrollApiFieldTable.h"')
    lines += [f'#include "{path}"' for path in sorted(includes)]
    lines += ["", "namespace orv {", ""]
    lines += comment(" ".join(message.doc))
    lines += [f"class {message.name} final : public TProtoMessage {{", " public:"]
    for field in message.fields:
        ctype = member_type(field, member_names)
        init = member_initialiser(field, ctype)
        note = f"  // {field.number}"
        if field.member != field.name:
            note += f", {field.name} in the schema"
        lines.append(f"  {ctype} {field.member}{init};{note}")
    if message.fields:
        lines.append("")
    # Constructors, destructor and moves are defined with the tables, once: inline
    # ones would be compiled again in every source that holds this class in a member,
    # down the whole tree of records below it.
    lines += [
        f"  {message.name}();",
        f"  ~{message.name}() override;",
        f"  {message.name}({message.name}&&) noexcept;",
        f"  {message.name}& operator=({message.name}&&) noexcept;",
        "",
        "  static const TKrollMessageInfo MessageInfo;",
        "  static std::unique_ptr<TProtoMessage> Make();",
        "  static void RegisterMessageUnit();",
        "  std::string NameOfProtoMessage() const override;",
        "  int32_t EncodeData(uint8_t* Buf, int32_t BufSize) const override;",
        "  int32_t DecodeData(const uint8_t* Buf, int32_t BufSize) override;",
        "};",
        "",
        f"using TDynArray{message.wire_name} = std::vector<{message.name}>;",
        "",
        "}  // namespace orv",
        "",
    ]
    return "\n".join(lines)


def message_definitions(message):
    cls = message.name
    ident = re.sub(r"\W", "_", message.full_name)
    out = []
    if message.fields:
        out.append("namespace {")
        out.append(f"constexpr TKrollFieldInfo k{ident}Fields[] = {{")
        for field in message.fields:
            out.append(f"    ORV_KROLL_FIELD({cls}, {field.number}, {field.member}),")
        out.append("};")
        order = sorted(range(len(message.fields)), key=lambda i: message.fields[i].number)
        text = ", ".join(str(i) for i in order)
        out.append(f"constexpr uint16_t k{ident}ByNumber[] = {{{text}}};")
        out.append("}  // namespace")
        tables = f", k{ident}Fields, k{ident}ByNumber"
    else:
        tables = ""
    out += [
        f"{cls}::{cls}() = default;",
        f"{cls}::~{cls}() = default;",
        f"{cls}::{cls}({cls}&&) noexcept = default;",
        f"{cls}& {cls}::operator=({cls}&&) noexcept = default;",
        f"constinit const TKrollMessageInfo {cls}::MessageInfo = kroll_table::MakeInfo<{cls}>(",
        f'    "{message.full_name}", "{message.wire_name}"{tables});',
        f"std::unique_ptr<TProtoMessage> {cls}::Make() {{ return std::make_unique<{cls}>(); }}",
        f"void {cls}::RegisterMessageUnit() {{ RegisterProtoMessage(MessageInfo.FullName, &Make); }}",
        f"std::string {cls}::NameOfProtoMessage() const {{ return MessageInfo.WireName; }}",
        f"int32_t {cls}::EncodeData(uint8_t* Buf, int32_t BufSize) const {{",
        "  return KrollEncodeFields(MessageInfo, this, Buf, BufSize);",
        "}",
        f"int32_t {cls}::DecodeData(const uint8_t* Buf, int32_t BufSize) {{",
        "  KrollDecodeFields(MessageInfo, this, Buf, BufSize);",
        "  return BufSize;",
        "}",
        "",
    ]
    return out


def chunk_source(messages, prefix, number, registers):
    lines = [banner([schema_of(m) for m in messages]).rstrip(),
             "// Field tables and methods of the generated messages below; the routines that",
             "// run the tables are in KrollApiFieldTable.cpp.", ""]
    lines += ["#include <cstddef>", ""]
    lines += [f'#include "{header_path(m.module)}"' for m in messages]
    lines += [
        "",
        "// The tables take member offsets of the message classes, which are not standard",
        "// layout (they derive from a polymorphic base). GCC and Clang give the offset of a",
        "// plain data member of such a class as expected; no class here has a virtual base.",
        '#pragma GCC diagnostic ignored "-Winvalid-offsetof"',
        "",
        "// One table row: the kind and the message class follow from the member's type.",
        "#define ORV_KROLL_FIELD(Class, Number, Member)                                  \\",
        "  TKrollFieldInfo {                                                             \\",
        "    Number, kroll_table::KindOf<decltype(Class::Member)>(), offsetof(Class, Member), \\",
        "        kroll_table::SubOf<decltype(Class::Member)>(), #Member                  \\",
        "  }",
        "",
        "namespace orv {",
        "",
    ]
    for message in messages:
        lines += message_definitions(message)
    if registers:
        lines += chunk_registration(messages, prefix, number)
    lines += ["}  // namespace orv", "", "#undef ORV_KROLL_FIELD", ""]
    return "\n".join(lines)


def chunk_register_name(prefix, number):
    return f"Register{prefix}_{number}"


def chunk_registration(messages, prefix, number):
    """Each source file registers its own messages, so the registration routine needs
    none of the message headers."""
    lines = [f"void {chunk_register_name(prefix, number)}() {{"]
    lines += [f"  {m.name}::RegisterMessageUnit();" for m in messages]
    lines += ["}", ""]
    return lines


def registration_source(chunks, prefix):
    messages = [m for chunk in chunks for m in chunk]
    lines = [
        banner([schema_of(m) for m in messages]).rstrip(),
        '#include "kroll/api_service.wrapper/KrollApiRegistration.h"',
        "",
        "#include <mutex>",
        "",
        "namespace orv {",
        "",
        "// In the generated source files, each for its own messages, in schema order.",
    ]
    count = len(chunks)
    lines += [f"void {chunk_register_name(prefix, n)}();" for n in range(1, count + 1)]
    lines += [
        "",
        "void RegisterKrollApiMessages() {",
        "  static std::once_flag Once;",
        "  std::call_once(Once, [] {",
    ]
    lines += [f"    {chunk_register_name(prefix, n)}();" for n in range(1, count + 1)]
    lines += ["  });", "}", "", "}  // namespace orv", ""]
    return "\n".join(lines)


def catalogue_header(sources):
    return "\n".join([
        "#pragma once",
        banner(sources).rstrip(),
        "// Every generated message and enumeration, for tests that walk them all.",
        "",
        "#include <cstdint>",
        "#include <vector>",
        "",
        '#include "kroll/api_service.wrapper/KrollApiFieldTable.h"',
        "",
        "namespace orv {",
        "",
        "struct TKrollEnumInfo {",
        "  const char* Name;    // the type, \"TSex\"",
        "  const char* Module;  // \"Kroll.Pharmacy.Api.Data.Sex_Enum_Unit\"",
        "  int Bits;            // 8 or 16, from the type itself",
        "  bool Signed;         // from the type itself",
        "  int ValueCount;      // named values; 0 when the values have no names",
        "  // EncodeEnumField of the type, given the value as an int32 (narrowed to the type).",
        "  int32_t (*Encode)(uint8_t* Buf, int32_t BufSize, int32_t FieldNum, int32_t Value);",
        "  // DecodeEnumField of the type; returns what the member holds, as a number.",
        "  int32_t (*Decode)(const TpbProtoBufDecodeField& Field);",
        "};",
        "",
        "const std::vector<const TKrollMessageInfo*>& KrollApiMessageCatalogue();",
        "const std::vector<TKrollEnumInfo>& KrollApiEnumCatalogue();",
        "",
        "}  // namespace orv",
        "",
    ])


def catalogue_source(enums, messages, sources):
    lines = [
        banner(sources).rstrip(),
        f'#include "{FOLDER}/KrollApiCatalogue.h"',
        "",
        "#include <limits>",
        "#include <type_traits>",
        "",
    ]
    lines += [f'#include "{header_path(item.module)}"' for item in enums + messages]
    lines += [
        "",
        "namespace orv {",
        "",
        "namespace {",
        "",
        "template <class TEnum>",
        "int32_t EncodeAs(uint8_t* Buf, int32_t BufSize, int32_t FieldNum, int32_t Value) {",
        "  using U = std::underlying_type_t<TEnum>;",
        "  return EncodeEnumField(Buf, BufSize, FieldNum, static_cast<TEnum>(static_cast<U>(Value)));",
        "}",
        "",
        "template <class TEnum>",
        "int32_t DecodeAs(const TpbProtoBufDecodeField& Field) {",
        "  TEnum Value{};",
        "  DecodeEnumField(Field, Value);",
        "  return static_cast<std::underlying_type_t<TEnum>>(Value);",
        "}",
        "",
        "template <class TEnum>",
        "TKrollEnumInfo EnumInfo(const char* Name, const char* Module, int ValueCount) {",
        "  using U = std::underlying_type_t<TEnum>;",
        "  return {Name, Module, static_cast<int>(sizeof(U) * 8), std::numeric_limits<U>::is_signed,",
        "          ValueCount, &EncodeAs<TEnum>, &DecodeAs<TEnum>};",
        "}",
        "",
        "}  // namespace",
        "",
        "const std::vector<const TKrollMessageInfo*>& KrollApiMessageCatalogue() {",
        "  static const std::vector<const TKrollMessageInfo*> List = {",
    ]
    lines += [f"      &{m.name}::MessageInfo," for m in messages]
    lines += [
        "  };",
        "  return List;",
        "}",
        "",
        "const std::vector<TKrollEnumInfo>& KrollApiEnumCatalogue() {",
        "  static const std::vector<TKrollEnumInfo> List = {",
    ]
    lines += [f'      EnumInfo<{e.name}>("{e.name}", "{e.module}", {len(e.values)}),' for e in enums]
    lines += ["  };", "  return List;", "}", "", "}  // namespace orv", ""]
    return "\n".join(lines)


def split_chunks(messages, count):
    """Contiguous runs of messages with about the same number of fields each."""
    total = sum(len(m.fields) + 4 for m in messages)
    chunks = [[] for _ in range(count)]
    done = 0
    index = 0
    for message in messages:
        weight = len(message.fields) + 4
        # Move on once this chunk holds its share (the last chunk takes the rest).
        while index < count - 1 and done + weight / 2 > total * (index + 1) / count:
            index += 1
        chunks[index].append(message)
        done += weight
    return chunks


def plan_outputs(args, enums, messages, sources):
    files = {}
    emit_enums = [e for e in enums if e.emit]
    emit_messages = [m for m in messages if m.emit]
    for enum in emit_enums:
        files[header_path(enum.module)] = lambda e=enum: enum_header(e)
    for message in emit_messages:
        files[header_path(message.module)] = lambda m=message: message_header(m)
    chunks = split_chunks(emit_messages, args.chunks)
    for number, chunk in enumerate(chunks, 1):
        files[f"{FOLDER}/{args.prefix}_{number}.cpp"] = (
            lambda c=chunk, n=number: chunk_source(c, args.prefix, n, not args.catalogue))
    if args.catalogue:
        files[f"{FOLDER}/KrollApiCatalogue.h"] = lambda: catalogue_header(sources)
        files[f"{FOLDER}/KrollApiCatalogue.cpp"] = lambda: catalogue_source(enums, messages, sources)
    else:
        files[f"{FOLDER}/KrollApiRegistration.cpp"] = (
            lambda: registration_source(chunks, args.prefix))
    return files


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as stream:
            if stream.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as stream:
        stream.write(text)
    os.replace(temporary, path)


def main(argv):
    parser = argparse.ArgumentParser(description="Generates the Kroll API message classes.")
    parser.add_argument("--out", required=True, help="root of the generated tree")
    parser.add_argument("--chunks", type=int, default=1, help="number of source files")
    parser.add_argument("--prefix", default="KrollApiMessages", help="source file name stem")
    parser.add_argument("--import", dest="imports", action="append", default=[],
                        help="a schema file whose types are used but not generated")
    parser.add_argument("--catalogue", action="store_true",
                        help="write the test catalogue instead of the registration")
    parser.add_argument("--list", action="store_true", help="print the output files only")
    parser.add_argument("--stamp", help="a file to touch after writing")
    parser.add_argument("schemas", nargs="+")
    args = parser.parse_args(argv)
    if args.chunks < 1:
        parser.error("--chunks must be at least 1")

    enums, messages = [], []
    try:
        for path in args.imports + args.schemas:
            first_enum, first_message = len(enums), len(messages)
            parse_file(path, enums, messages)
            if path in args.schemas:
                for item in enums[first_enum:] + messages[first_message:]:
                    item.emit = True
        resolve(enums, messages)
    except (SchemaError, OSError) as error:
        print(f"msggen: {error}", file=sys.stderr)
        return 1

    files = plan_outputs(args, enums, messages, args.imports + args.schemas)
    if args.list:
        print(";".join(os.path.join(args.out, name) for name in files), end="")
        return 0
    for name, make in files.items():
        write_if_changed(os.path.join(args.out, name), make())
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as stream:
            stream.write("")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
