"""Pickling of the model classes of ``kelvara.fee`` and ``kelvara.execution_cost``.

Their objects pickle (and copy) as their class name and written form, the same JSON form a saved
simulator gives its fee and execution-cost models; ``restore`` builds the object again from them.
"""

from . import kelvara as _native


def restore(class_name: str, form: str) -> object:
    """The model object of class ``class_name`` read back from its written form ``form``."""
    return _native._model_from_form(class_name, form)  # type: ignore[attr-defined]  # private: outside the stub
