"""Writes the docstrings and argument lists of the type stub as a C++ table that the module attaches at
import, so help(), IPython's ? and inspect.signature show what an editor shows from the stub.

    python stub_docstrings.py STUB OUTPUT
    python stub_docstrings.py --request-keys STUB OUTPUT

Runs at build time with the interpreter the module is built for (standard library only). One row per
public class (its docstring, member "") and per function and method, a class's inherited ones included:
owner ("" for the module), name, the argument list in CPython's text-signature form (empty for functions
the stub overloads), docstring. A function that takes a request dict (an argument annotated with one of the
stub's TypedDicts) has the TypedDict's lines, each key with its shape and unit, appended to its docstring.

With --request-keys: one row per key of every TypedDict, its name, the key and the key's line in the stub
(annotation and comment): a request that lacks a key names it with that line.
"""
import ast
import sys

DELIMITER = "vorn_doc"


def is_typed_dict(node):
    return any(isinstance(base, ast.Name) and base.id == "TypedDict" for base in node.bases)


def parameter_text(arg, default):
    return arg.arg if default is None else f"{arg.arg}={ast.unparse(default)}"


def text_signature(function):
    """(a, b=1, /, c=2, *, d=3) without annotations, or None when a default is no literal."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for default in defaults + list(args.kw_defaults):
        if default is not None:
            try:
                ast.literal_eval(default)
            except ValueError:
                return None
    parts = [parameter_text(a, d) for a, d in zip(positional, defaults)]
    if args.posonlyargs:
        parts.insert(len(args.posonlyargs), "/")
    if args.vararg:
        parts.append("*" + args.vararg.arg)
    elif args.kwonlyargs:
        parts.append("*")
    parts += [parameter_text(a, d) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        parts.append("**" + args.kwarg.arg)
    return "(" + ", ".join(parts) + ")"


def typed_dict_lines(node, lines):
    """The key lines of a TypedDict as the stub writes them: "key: annotation  # shape, unit"."""
    return [lines[n.lineno - 1].strip() for n in node.body if isinstance(n, ast.AnnAssign)]


def request_text(function, typed_dicts, lines):
    """The keys of every request dict `function` takes, from the stub's TypedDict lines."""
    parts = []
    args = function.args
    for arg in args.posonlyargs + args.args + args.kwonlyargs:
        if isinstance(arg.annotation, ast.Name) and arg.annotation.id in typed_dicts:
            name = arg.annotation.id
            parts.append(f"{arg.arg} keys ({name} in vorn_gpu.pyi; NotRequired ones may be left out):\n" +
                         "\n".join("    " + line for line in typed_dict_lines(typed_dicts[name], lines)))
    return "\n\n".join(parts)


def function_rows(owner, body, typed_dicts=None, lines=None):
    functions = {}
    for node in body:
        if isinstance(node, ast.FunctionDef) and (not node.name.startswith("_") or node.name == "__init__"):
            functions.setdefault(node.name, []).append(node)
    for name, overloads in functions.items():
        signature = text_signature(overloads[0]) if len(overloads) == 1 else None
        docs = []
        for node in overloads:
            doc = ast.get_docstring(node)
            if doc and doc not in docs:
                docs.append(doc)
            keys = request_text(node, typed_dicts or {}, lines)
            if keys and keys not in docs:
                docs.append(keys)
        yield owner, name, signature or "", "\n\n".join(docs)


def class_body(node, classes):
    """A class's statements after the methods it inherits from classes of the stub and does not redefine
    (the scene managers' shared methods live in a private base)."""
    own = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
    inherited = []
    for base in node.bases:
        if isinstance(base, ast.Name) and base.id in classes:
            inherited += [n for n in class_body(classes[base.id], classes)
                          if isinstance(n, ast.FunctionDef) and n.name not in own]
    return inherited + node.body


def typed_dicts_of(tree):
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef) and is_typed_dict(node)}


def rows(tree, lines):
    yield from function_rows("", tree.body, typed_dicts_of(tree), lines)
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_") and not is_typed_dict(node):
            yield node.name, "", "", ast.get_docstring(node) or ""
            yield from function_rows(node.name, class_body(node, classes), typed_dicts_of(tree), lines)


def literal(text):
    if f"){DELIMITER}\"" in text:
        raise SystemExit(f"stub text holds the raw-string delimiter {DELIMITER}")
    return f'R"{DELIMITER}({text}){DELIMITER}"'


def key_rows(tree, lines):
    for name, node in typed_dicts_of(tree).items():
        for n in node.body:
            if isinstance(n, ast.AnnAssign):
                yield name, n.target.id, lines[n.lineno - 1].strip()


def main(*args):
    request_keys = args[0] == "--request-keys"
    stub, output = args[1:3] if request_keys else args[:2]
    with open(stub, encoding="utf-8") as f:
        source = f.read()
    tree = ast.parse(source, filename=stub)
    stub_lines = source.splitlines()
    lines = ["// Generated from the type stub by stub_docstrings.py at build time.", ""]
    if request_keys:
        for typed_dict, key, line in key_rows(tree, stub_lines):
            lines.append(f"{{\"{typed_dict}\", \"{key}\", {literal(line)}}},")
    else:
        for owner, name, signature, doc in rows(tree, stub_lines):
            lines.append(f"{{\"{owner}\", \"{name}\", {literal(signature)}, {literal(doc)}}},")
    text = "\n".join(lines) + "\n"
    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == text:
                return  # unchanged: keep the timestamp, nothing recompiles
    except OSError:
        pass
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main(*sys.argv[1:4])
