// The extension module's entry point: the only symbol the shared object exports.
#include "module.hpp"

namespace {

PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "toviklib", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

tovik::py::ModuleCell g_cell;

}  // namespace

PyMODINIT_FUNC PyInit_toviklib() { return tovik::py::init_single_phase(&g_module_def, tovik::py::module_init, g_cell); }
