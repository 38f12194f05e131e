#pragma once

#include "util/errors.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The only code that loads ONNX Runtime. It is opened by absolute path, never through the search
// path, and only in worker processes (and tests); callers see plain structs, never Ort* types.
namespace velmoran::onnx {

// A failure of the runtime library or of a call into it, with the runtime's own message.
class OnnxError : public Error {
public:
    using Error::Error;
};

// A named two-dimensional int64 input (rows × columns, row-major).
struct Int64Matrix {
    std::string name;
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    std::vector<std::int64_t> values;
};

// The first output of a run, converted to floats, with its shape.
struct FloatTensor {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

struct SessionOptions {
    int intra_op_threads = 1;
    int inter_op_threads = 1;
    int log_severity = 3;  // errors only; the runtime writes its log to standard error
    bool memory_pattern = true;
};

class Library;

// Loads the library at `absolute_path` once per process (later calls with the same path share
// it). Throws OnnxError when the path is relative or the library cannot be opened or lacks the
// API version our declaration needs.
std::shared_ptr<Library> load_library(const QString& absolute_path);
// The runtime's own version text.
QString library_version(const Library& library);
// Whether this process has mapped any ONNX Runtime library (the desktop process never does).
bool library_loaded();

// The OrtApi entry names our declaration holds, in table order.
std::vector<std::string> declared_api_entry_names();

class Session {
public:
    // Registers only the CPU execution provider. Throws OnnxError with the runtime's message.
    Session(std::shared_ptr<Library> library, const QString& model_path,
            const SessionOptions& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::vector<std::string>& input_names() const { return _input_names; }
    std::vector<std::string> providers() const { return {"CPUExecutionProvider"}; }

    // Runs the graph on the given inputs and returns its first output.
    FloatTensor run(const std::vector<Int64Matrix>& inputs) const;

private:
    struct State;
    std::shared_ptr<Library> _library;
    std::unique_ptr<State> _state;
    std::vector<std::string> _input_names;
    std::string _first_output_name;
};

} // namespace velmoran::onnx
