"""The figures of a tree for `--summary`: gathered per file, added up, and
written as a short report."""
from collections import Counter

from ovra_analyze._native import section_flags
from ovra_analyze.messages import printable

# The framework flags of function records, "is_" + name.
FRAMEWORKS = tuple(flag.removeprefix("is_") for flag in section_flags())
MOST_COMPLEX = 10
FAILURES_LISTED = 10


def members(record, key):
    value = record.get(key)
    return value if isinstance(value, dict) else {}


def cyclomatic(record):
    value = members(record, "complexity").get("cyclomatic")
    return value if isinstance(value, int) else 0


def counts(title, counter):
    """A titled list of counts, largest first."""
    lines = [title] + [f"  {printable(name)}: {count}"
                       for name, count in sorted(counter.items(), key=lambda i: (-i[1], i[0]))]
    return lines if counter else lines + ["  (none)"]


def percentage(part, whole):
    return int(part / whole * 100) if whole else 0


class Tally:
    def __init__(self, files=0, failures=None):
        self.files = files
        self.failures = failures or []  # (path, error): files and unreadable directories
        self.functions = 0
        self.methods = 0
        self.classes = 0
        self.most_complex = []  # (-cyclomatic, path, line, name): most complex first
        self.frameworks = Counter()  # functions (and classes) flagged
        self.imported = Counter()  # files importing each framework
        self.parameters = 0
        self.annotated_parameters = 0
        self.returns = 0
        self.annotated_returns = 0

    @classmethod
    def of_problems(cls, problems):
        """The directories that could not be read, (path, reason) each."""
        return cls(failures=[(path, f"cannot read directory: {reason}") for path, reason in problems])

    @classmethod
    def of(cls, path, record):
        """The figures of one file's analysis."""
        tally = cls(files=1)
        if not isinstance(record, dict) or record.get("success") is not True:
            error = record.get("error") if isinstance(record, dict) else None
            tally.failures.append((path, str(error)))
            return tally
        functions = members(record, "functions")
        classes = members(record, "classes")
        tally.functions = len(functions)
        tally.classes = len(classes)
        tally.imported.update({entry.get("framework") for entry in members(record, "imports").values()
                               if isinstance(entry, dict) and isinstance(entry.get("framework"), str)})
        for name, function in functions.items():
            tally.add_callable(path, name, function)
            tally.frameworks.update(f for f in FRAMEWORKS if function.get("is_" + f) is True)
        for class_name, klass in classes.items():
            methods = members(klass, "methods")
            tally.methods += len(methods)
            for name, method in methods.items():
                tally.add_callable(path, f"{class_name}.{name}", method)
            if klass.get("is_django") is True:
                tally.frameworks["django (classes)"] += 1
        tally.most_complex = sorted(tally.most_complex)[:MOST_COMPLEX]
        return tally

    def add_callable(self, path, name, record):
        if not isinstance(record, dict):
            return
        line = record.get("line_number")
        self.most_complex.append((-cyclomatic(record), path, line if isinstance(line, int) else 0, name))
        parameters = members(record, "parameters").values()
        self.parameters += len(parameters)
        self.annotated_parameters += sum(1 for p in parameters if isinstance(p, dict) and "type" in p)
        self.returns += 1
        self.annotated_returns += "return_type" in record

    def add(self, other):
        self.files += other.files
        self.failures += other.failures
        self.functions += other.functions
        self.methods += other.methods
        self.classes += other.classes
        self.most_complex = sorted(self.most_complex + other.most_complex)[:MOST_COMPLEX]
        self.frameworks.update(other.frameworks)
        self.imported.update(other.imported)
        self.parameters += other.parameters
        self.annotated_parameters += other.annotated_parameters
        self.returns += other.returns
        self.annotated_returns += other.annotated_returns

    def report(self, from_cache=None):
        """The report; `from_cache` says how many records came from the cache, when it was used."""
        lines = [
            f"Files: {self.files}  Failures: {len(self.failures)}"
            + (f"  From the cache: {from_cache}" if from_cache is not None else ""),
            f"Functions: {self.functions}  Methods: {self.methods}  Classes: {self.classes}",
            "Most complex functions (cyclomatic):",
        ]
        lines += [f"  {-negative:4d}  {printable(path)}:{line}  {printable(name)}"
                  for negative, path, line, name in self.most_complex]
        if not self.most_complex:
            lines.append("  (none)")
        lines += counts("Frameworks imported (files importing them):", self.imported)
        lines += counts("Framework flags (functions flagged; a flag can follow a function's name alone):",
                        self.frameworks)
        lines.append("Annotation coverage:")
        for label, part, whole in (("parameters", self.annotated_parameters, self.parameters),
                                   ("returns", self.annotated_returns, self.returns)):
            lines.append(f"  {label}: {percentage(part, whole)}% ({part} of {whole} annotated)")
        if self.failures:
            lines.append("Failures:")
            lines += [f"  {printable(path)}: {printable(error)}" for path, error in sorted(self.failures)[:FAILURES_LISTED]]
            if len(self.failures) > FAILURES_LISTED:
                lines.append(f"  ... and {len(self.failures) - FAILURES_LISTED} more")
        return "\n".join(lines) + "\n"
