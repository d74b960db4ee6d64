// The extension module kelvara._testing: the test hooks of a module built with KELVARA_TEST_HOOKS.
// The hooks must see the native module's own types, registries and process-wide state, so they are
// compiled into it and kept there under a private name (kelvara.kelvara._test_hooks); this module
// takes them over when a test imports it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static struct PyModuleDef testing_module = {
    PyModuleDef_HEAD_INIT, "_testing", "Lends engine values to Python functions (tests only).", -1, NULL,
};

PyMODINIT_FUNC PyInit__testing(void) {
    PyObject* native = PyImport_ImportModule("kelvara.kelvara");
    if (native == NULL) return NULL;
    PyObject* hooks = PyObject_GetAttrString(native, "_test_hooks");
    Py_DECREF(native);
    if (hooks == NULL) return NULL;
    PyObject* module = PyModule_Create(&testing_module);
    if (module == NULL) {
        Py_DECREF(hooks);
        return NULL;
    }
    PyObject* names = PyModule_GetDict(hooks);
    PyObject* own = PyModule_GetDict(module);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(names, &pos, &key, &value)) {
        const char* name = PyUnicode_AsUTF8(key);
        if (name == NULL || (name[0] == '_' && name[1] == '_')) continue;
        if (PyDict_SetItem(own, key, value) < 0) {
            Py_DECREF(module);
            Py_DECREF(hooks);
            return NULL;
        }
    }
    Py_DECREF(hooks);
    return module;
}
