"""Writes the docstrings and argument lists of the type stub as a C++ table that the module attaches at
import, so help(), IPython's ? and inspect.signature show what an editor shows from the stub.

    python stub_docstrings.py STUB OUTPUT

Runs at build time with the interpreter the module is built for (standard library only). One row per
public class (its docstring, member "") and per function and method, a class's inherited ones included:
owner ("" for the module), name, the argument list in CPython's text-signature form (empty for functions
the stub overloads), docstring.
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


def function_rows(owner, body):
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


def rows(tree):
    yield from function_rows("", tree.body)
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_") and not is_typed_dict(node):
            yield node.name, "", "", ast.get_docstring(node) or ""
            yield from function_rows(node.name, class_body(node, classes))


def literal(text):
    if f"){DELIMITER}\"" in text:
        raise SystemExit(f"stub text holds the raw-string delimiter {DELIMITER}")
    return f'R"{DELIMITER}({text}){DELIMITER}"'


def main(stub, output):
    with open(stub, encoding="utf-8") as f:
        tree = ast.parse(f.read(), filename=stub)
    lines = ["// Generated from the type stub by stub_docstrings.py at build time.", ""]
    for owner, name, signature, doc in rows(tree):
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
    main(*sys.argv[1:3])
