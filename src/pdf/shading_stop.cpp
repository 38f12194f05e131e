#include "pdf/mupdf_support.h"

#include <mupdf/fitz.h>

// The linker's --wrap=fz_process_shade (src/CMakeLists.txt) sends MuPDF's own calls of that
// function to __wrap_fz_process_shade and names MuPDF's function __real_fz_process_shade; the
// names are the linker's, reserved as they look.
extern "C" void __real_fz_process_shade(fz_context* ctx, fz_shade* shade, fz_matrix ctm, fz_rect scissor,
                                        fz_shade_prepare_fn* prepare, fz_shade_process_fn* process,
                                        void* process_arg);

namespace velmoran::pdf::detail {

namespace {

thread_local const volatile int* t_shading_abort = nullptr;

// The painting MuPDF asked for, and the stop it now heeds.
struct StoppablePainting {
    fz_shade_prepare_fn* prepare;
    fz_shade_process_fn* process;
    void* arg;
    const volatile int* abort;
};

void prepare_painted_vertex(fz_context* ctx, void* arg, fz_vertex* vertex, const float* colour)
{
    auto* painting = static_cast<StoppablePainting*>(arg);
    painting->prepare(ctx, painting->arg, vertex, colour);
}

// A triangle takes MuPDF from nanoseconds to milliseconds (one that covers a large image):
// looking at the stop before each keeps what a stop waits for to one triangle.
void paint_triangle_unless_stopped(fz_context* ctx, void* arg, fz_vertex* a, fz_vertex* b, fz_vertex* c)
{
    auto* painting = static_cast<StoppablePainting*>(arg);
    if (*painting->abort != 0)
        fz_throw(ctx, FZ_ERROR_ABORT, "painting a shading stopped");
    painting->process(ctx, painting->arg, a, b, c);
}

// What MuPDF runs for fz_process_shade: its own walk over the same triangles in the same order,
// so a painting that is not stopped is MuPDF's, pixel for pixel.
void process_shade_heeding_stop(fz_context* ctx, fz_shade* shade, fz_matrix ctm, fz_rect scissor,
                                fz_shade_prepare_fn* prepare, fz_shade_process_fn* process, void* process_arg)
{
    const volatile int* abort = t_shading_abort;
    if (abort == nullptr || process == nullptr) {
        __real_fz_process_shade(ctx, shade, ctm, scissor, prepare, process, process_arg);
        return;
    }
    StoppablePainting painting{prepare, process, process_arg, abort};
    __real_fz_process_shade(ctx, shade, ctm, scissor, prepare != nullptr ? prepare_painted_vertex : nullptr,
                            paint_triangle_unless_stopped, &painting);
}

} // namespace

ShadingStop::ShadingStop(const volatile int* abort) : _previous(t_shading_abort)
{
    t_shading_abort = abort;
}

ShadingStop::~ShadingStop()
{
    t_shading_abort = _previous;
}

} // namespace velmoran::pdf::detail

extern "C" __attribute__((visibility("hidden"))) void
__wrap_fz_process_shade(fz_context* ctx, fz_shade* shade, fz_matrix ctm, fz_rect scissor, fz_shade_prepare_fn* prepare,
                        fz_shade_process_fn* process, void* process_arg)
{
    velmoran::pdf::detail::process_shade_heeding_stop(ctx, shade, ctm, scissor, prepare, process, process_arg);
}
