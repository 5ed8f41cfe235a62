// The figure of one plan or sheet, and the turns renders take at pyplot's
// figure registry.
#pragma once

#include <pybind11/pybind11.h>

#include <mutex>

namespace kavu::plots {

namespace py = pybind11;
using namespace pybind11::literals;

// pyplot's figure registry is plain Python state: numbering a new figure and
// finding one to close are not atomic, so two renders in different threads
// could be handed the same figure, or fail while the registry changes under
// them. Renders take turns for those two steps only; drawing and saving run
// on each render's own figure. The GIL is released while waiting. The same
// thread may come back in (a render started from inside pyplot's own code).
inline std::recursive_mutex& registry_mutex() {
    static std::recursive_mutex m;  // a plain C++ object: safe to outlive the interpreter
    return m;
}

class RegistryTurn {
public:
    RegistryTurn() : lock_(registry_mutex(), std::defer_lock) {
        if (!lock_.try_lock()) {
            py::gil_scoped_release nogil;
            lock_.lock();
        }
    }

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

// The figure of one plan. It is saved and closed by reference, never as
// pyplot's "current" figure (which another thread may change at any time),
// and closed on every path: a render that fails leaves nothing open.
class PlanFigure {
public:
    PlanFigure(py::object plt, double width_in, double height_in, int dpi) : plt_(std::move(plt)) {
        RegistryTurn turn;
        fig_ = plt_.attr("figure")("figsize"_a = py::make_tuple(width_in, height_in), "dpi"_a = dpi);
    }

    PlanFigure(const PlanFigure&) = delete;
    PlanFigure& operator=(const PlanFigure&) = delete;

    ~PlanFigure() {
        if (!fig_) return;
        try {
            close();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("kavu.plots: closing the figure of a plan");
        } catch (...) {
        }
    }

    const py::object& fig() const { return fig_; }

    void close() {
        py::object fig = std::move(fig_);
        RegistryTurn turn;
        plt_.attr("close")(fig);
    }

private:
    py::object plt_;
    py::object fig_;
};

}  // namespace kavu::plots
