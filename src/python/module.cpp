#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "python/server_binding.hpp"

namespace py = pybind11;

namespace {

// Converts like CPython's own unsigned 64-bit argument parsing: TypeError
// for a non-integer, OverflowError for a negative or too large one.
std::uint64_t to_u64(py::handle h) {
  if (!PyLong_Check(h.ptr())) {
    throw py::type_error(std::string("'") + Py_TYPE(h.ptr())->tp_name +
                         "' object cannot be interpreted as an integer");
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(h.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())
    throw py::error_already_set();
  return v;
}

// Type names read "builtins.<name>", as for classes registered without a
// module of their own. The name is malloc'd like the one it replaces.
template <class C>
void without_module(C& cls) {
  cls.attr("__module__") = "builtins";
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  std::string name =
      "builtins." + cls.attr("__name__").template cast<std::string>();
  type->tp_name = strdup(name.c_str());
}

struct Analyzer {};
struct Parameterizer {};

}  // namespace

PYBIND11_MODULE(zarbo, m) {
  m.def(
      "sum_as_string",
      [](py::object a, py::object b) {
        // Wraps around in unsigned 64-bit arithmetic.
        return std::to_string(to_u64(a) + to_u64(b));
      },
      py::arg("a"), py::arg("b"),
      "Decimal text of a + b, in unsigned 64-bit arithmetic.");

  py::class_<zarbo::python::Server> server(m, "Server");
  server
      .def(py::init([](const py::args&, const py::kwargs& kwargs) {
        return zarbo::python::Server(zarbo::python::config_from_kwargs(kwargs));
      }))
      .def("start", &zarbo::python::Server::start,
           "Starts serving in the background and returns at once.")
      // The grace is keyword-only: stop(1) stays the TypeError it always was.
      .def("stop", &zarbo::python::Server::stop, py::kw_only(),
           py::arg("grace") = py::none(),
           "Asks the gRPC endpoint to stop; does not wait. With a grace in "
           "seconds, calls still open after it end with UNAVAILABLE and the "
           "frontend port closes too.")
      .def("wait", &zarbo::python::Server::wait,
           py::arg("timeout") = py::none(),
           "Waits until serving has ended (True) or the timeout in seconds "
           "has passed (False); raises RuntimeError when serving failed.");
  without_module(server);

  py::class_<Parameterizer> parameterizer(m, "Parameterizer");
  parameterizer.def(py::init<>());
  without_module(parameterizer);

  py::class_<Analyzer> analyzer(m, "Analyzer");
  analyzer.def(py::init<>());
  without_module(analyzer);

  // The project's version, set by the build.
  m.attr("__version__") = ZARBO_VERSION;
}
