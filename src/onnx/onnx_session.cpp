/*
 * Opens ONNX Runtime from a shared library file and runs models through its C function table,
 * giving callers plain vectors and OnnxError instead of runtime handles. load_library comes first:
 * it gets the table for the declared API version, creates the environment and keeps the result in
 * a map for the rest of the process. A Session shares that library, opens one model and reads its
 * input names and first output name. Its run wraps each matrix as a tensor, calls the graph and
 * copies the float output out. Statuses go through check, which throws, so guards release the
 * handles a call has made.
 */
#include "onnx/onnx_session.h"

#include "onnx/ort_api.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

namespace velmoran::onnx {

using namespace ort;

// The pointers stay valid for the whole process: the shared library is never closed, and the map
// in load_library keeps a reference to each finished entry.
class Library {
public:
    const OrtApi* api = nullptr;
    const OrtApiBase* base = nullptr;
    OrtEnv* env = nullptr;
    QString path;
};

namespace {

// Atomic because library_loaded reads it without taking load_library's mutex.
std::atomic<bool> g_loaded{false};

[[noreturn]] void fail(const QString& message)
{
    throw OnnxError(message);
}

// Turns a returned status into an exception carrying the runtime's message.
void check(const OrtApi* api, OrtStatus* status)
{
    if (!status)
        return;
    // The text belongs to the status, so it is copied into a QString before the status is
    // released.
    const QString message = QString::fromUtf8(api->GetErrorMessage(status));
    api->ReleaseStatus(status);
    fail(message);
}

} // namespace

std::shared_ptr<Library> load_library(const QString& absolute_path)
{
    static std::mutex mutex;
    static std::map<QString, std::shared_ptr<Library>> loaded;
    // Held for the whole load, so two threads asking for one path cannot both create an
    // environment; the second waits and then finds the entry.
    const std::lock_guard lock(mutex);
    if (QDir::isRelativePath(absolute_path))
        fail(QStringLiteral("The ONNX Runtime library path must be absolute: ") + absolute_path);
    // The key is the path text as given, so two spellings of one file make two entries. A failed
    // load stores nothing, and the next call tries again.
    if (const auto found = loaded.find(absolute_path); found != loaded.end())
        return found->second;
    if (!QFileInfo(absolute_path).isFile())
        fail(QStringLiteral("The ONNX Runtime library is missing: ") + absolute_path);
    // The runtime we ship reports usage to its maker: it keeps a device id and an event store
    // under the user's home, tries to upload them, and leaves a log file in /tmp for every process.
    // Nothing of that is ours to allow. It reads this switch when it starts, so it is set before
    // the library is loaded (worker processes get it from their first line of main, while they
    // still run a single thread, and never reach the setenv here).
    if (qgetenv("ORT_DISABLE_TELEMETRY") != "1")
        qputenv("ORT_DISABLE_TELEMETRY", "1");
    // Never unloaded: the runtime keeps thread pools and global state alive until exit.
    void* handle = dlopen(QFile::encodeName(absolute_path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        fail(QStringLiteral("Could not load the ONNX Runtime library: ") + QString::fromLocal8Bit(dlerror()));
    // Set as soon as the file is mapped, so it stays true even when a later step throws.
    g_loaded = true;
    const auto get_base = reinterpret_cast<GetApiBaseFunction>(dlsym(handle, "OrtGetApiBase"));
    if (!get_base)
        fail(QStringLiteral("The ONNX Runtime library has no OrtGetApiBase: ") + absolute_path);
    auto library = std::make_shared<Library>();
    library->path = absolute_path;
    library->base = get_base();
    // GetApi gives null when the runtime does not know this version; a null base ends in the same
    // error below.
    library->api = library->base ? library->base->GetApi(ORT_API_VERSION) : nullptr;
    if (!library->api)
        fail(QStringLiteral("The ONNX Runtime library does not offer API version %1.").arg(ORT_API_VERSION));
    std::fprintf(stderr, "ONNX Runtime %s loaded from %s\n", library->base->GetVersionString(),
                 QFile::encodeName(absolute_path).constData());
    check(library->api, library->api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "velmoran", &library->env));
    // Stored only after CreateEnv has succeeded, so an entry found in the map has its table and
    // environment ready.
    loaded.emplace(absolute_path, library);
    return library;
}

QString library_version(const Library& library)
{
    return QString::fromUtf8(library.base->GetVersionString());
}

bool library_loaded()
{
    return g_loaded;
}

// The list includes the slots that are never called, so an index in it equals the slot's position
// in the table.
std::vector<std::string> declared_api_entry_names()
{
    return {std::begin(API_ENTRY_NAMES), std::end(API_ENTRY_NAMES)};
}

// The constructor of Session fills this step by step. If it throws halfway, the State already
// built is destroyed and frees just the handles that were created, which is why api is set before
// either of them.
struct Session::State {
    const OrtApi* api = nullptr;
    OrtSession* session = nullptr;
    OrtMemoryInfo* memory = nullptr;

    ~State()
    {
        if (memory)
            api->ReleaseMemoryInfo(memory);
        if (session)
            api->ReleaseSession(session);
    }
};

namespace {

// Input and output names are allocated by the runtime's default allocator and must be freed there.
std::string take_name(const OrtApi* api, OrtAllocator* allocator, OrtStatus* status, char* name)
{
    check(api, status);
    std::string result(name ? name : "");
    if (name)
        check(api, api->AllocatorFree(allocator, name));
    return result;
}

// Owns one OrtValue, or nothing while value is null. Copying is deleted because two guards would
// release the same value twice.
struct ValueGuard {
    const OrtApi* api;
    OrtValue* value = nullptr;
    ValueGuard(const OrtApi* owner) : api(owner) {}
    ValueGuard(const ValueGuard&) = delete;
    ValueGuard& operator=(const ValueGuard&) = delete;
    ~ValueGuard()
    {
        if (value)
            api->ReleaseValue(value);
    }
};

} // namespace

Session::Session(std::shared_ptr<Library> library, const QString& model_path,
                 const SessionOptions& options)
    : _library(std::move(library)), _state(std::make_unique<State>())
{
    const OrtApi* api = _library->api;
    _state->api = api;
    OrtSessionOptions* session_options = nullptr;
    check(api, api->CreateSessionOptions(&session_options));
    // Built only after the options were created, so it never holds null. It frees them on success
    // too, as the finished session does not need them.
    struct OptionsGuard {
        const OrtApi* api;
        OrtSessionOptions* options;
        ~OptionsGuard() { api->ReleaseSessionOptions(options); }
    } options_guard{api, session_options};
    // The options are read by CreateSession, so settings must be made before that call.
    check(api, api->SetIntraOpNumThreads(session_options, options.intra_op_threads));
    check(api, api->SetInterOpNumThreads(session_options, options.inter_op_threads));
    check(api, api->SetSessionLogSeverityLevel(session_options, options.log_severity));
    if (options.memory_pattern)
        check(api, api->EnableMemPattern(session_options));
    // No provider is appended: a session without any runs on the CPU provider alone.
    check(api, api->CreateSession(_library->env, QFile::encodeName(model_path).constData(),
                                  session_options, &_state->session));
    check(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &_state->memory));

    OrtAllocator* allocator = nullptr;
    check(api, api->GetAllocatorWithDefaultOptions(&allocator));
    std::size_t count = 0;
    check(api, api->SessionGetInputCount(_state->session, &count));
    for (std::size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        // The call has its own statement because it must fill name before name is passed on;
        // within one argument list the order of evaluation is not fixed.
        OrtStatus* status = api->SessionGetInputName(_state->session, i, allocator, &name);
        _input_names.push_back(take_name(api, allocator, status, name));
    }
    check(api, api->SessionGetOutputCount(_state->session, &count));
    if (count == 0)
        fail(QStringLiteral("The ONNX model has no outputs."));
    char* name = nullptr;
    OrtStatus* status = api->SessionGetOutputName(_state->session, 0, allocator, &name);
    _first_output_name = take_name(api, allocator, status, name);
}

// Defined here, where State is a complete type; unique_ptr cannot delete it from the header's
// forward declaration.
Session::~Session() = default;

FloatTensor Session::run(const std::vector<Int64Matrix>& inputs) const
{
    const OrtApi* api = _state->api;
    std::vector<std::unique_ptr<ValueGuard>> values;
    std::vector<const char*> names;
    std::vector<const OrtValue*> raw_values;
    for (const Int64Matrix& input : inputs) {
        const std::int64_t shape[] = {input.rows, input.columns};
        // A ValueGuard can be neither copied nor moved, so the vector holds pointers. The guards
        // keep the tensors alive until Run has returned.
        values.push_back(std::make_unique<ValueGuard>(api));
        // The runtime only reads inputs, but its signature takes a mutable buffer.
        void* data = const_cast<std::int64_t*>(input.values.data());
        // The tensor borrows the caller's buffer, which must outlive Run. The shape comes from
        // rows and columns and the length from the values, so they must agree: 2 × 3 with six
        // values gives {2, 3} and 48 bytes.
        check(api, api->CreateTensorWithDataAsOrtValue(
                       _state->memory, data, input.values.size() * sizeof(std::int64_t), shape, 2,
                       ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &values.back()->value));
        names.push_back(input.name.c_str());
        raw_values.push_back(values.back()->value);
    }
    const char* output_name = _first_output_name.c_str();
    // Null on entry, which makes Run allocate the output itself; the guard releases it afterwards.
    ValueGuard output(api);
    check(api, api->Run(_state->session, nullptr, names.data(), raw_values.data(), names.size(),
                        &output_name, 1, &output.value));

    int is_tensor = 0;
    check(api, api->IsTensor(output.value, &is_tensor));
    if (!is_tensor)
        fail(QStringLiteral("The ONNX model's first output is not a tensor."));
    OrtTensorTypeAndShapeInfo* info = nullptr;
    check(api, api->GetTensorTypeAndShape(output.value, &info));
    struct InfoGuard {
        const OrtApi* api;
        OrtTensorTypeAndShapeInfo* info;
        ~InfoGuard() { api->ReleaseTensorTypeAndShapeInfo(info); }
    } info_guard{api, info};
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    check(api, api->GetTensorElementType(info, &type));
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        fail(QStringLiteral("The ONNX model's first output is not a float tensor."));
    std::size_t rank = 0;
    check(api, api->GetDimensionsCount(info, &rank));
    FloatTensor result;
    result.shape.resize(rank);
    check(api, api->GetDimensions(info, result.shape.data(), rank));
    // Starting at 1 gives a scalar, whose shape is empty, its single value. Shape {2, 3} gives 6,
    // and a dimension of 0 gives an empty result.
    std::size_t total = 1;
    for (const std::int64_t dimension : result.shape) {
        // A negative dimension would become a huge count in the cast below.
        if (dimension < 0)
            fail(QStringLiteral("The ONNX model's output has an unknown dimension."));
        total *= static_cast<std::size_t>(dimension);
    }
    void* data = nullptr;
    check(api, api->GetTensorMutableData(output.value, &data));
    const float* floats = static_cast<const float*>(data);
    // The buffer belongs to output and goes away on return, so the floats are copied.
    result.values.assign(floats, floats + total);
    return result;
}

} // namespace velmoran::onnx
