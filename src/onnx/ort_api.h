/*
 * Describes ONNX Runtime's C interface as C++ types, so that functions found in the loaded library
 * can be called with checked argument types. Calls start at the exported OrtGetApiBase, cast to
 * GetApiBaseFunction; it yields an OrtApiBase, whose GetApi turns ORT_API_VERSION into a pointer
 * to the OrtApi table. Model work then goes through that table, on handles whose types stay
 * incomplete here. The entry list is expanded twice, first into the table's members and then into
 * API_ENTRY_NAMES, and the assertion at the end compares the two sizes.
 */
#pragma once

// Our own declaration of the prefix of ONNX Runtime's C API table that this program calls, so no
// header of the runtime is needed to build. The table is append-only: asking GetApi for
// ORT_API_VERSION below returns a table whose first entries are exactly these, in this order, in
// every later release. A slot out of place would call another function with the wrong arguments,
// so the list is one X-macro that both the struct and the name list (checked by a test against
// the runtime's published table) are generated from. Only src/onnx/ includes this file.

#include <cstddef>
#include <cstdint>

namespace velmoran::onnx::ort {

// load_library passes this to GetApi and throws when the answer is null, which is how a runtime
// too old for it is refused. It must be a version whose table already holds every slot listed
// below; when the list grows past that version's last entry, this number has to grow with it.
inline constexpr std::uint32_t ORT_API_VERSION = 14;

// This and the types after it are declared but never defined, so the compiler allows pointers to
// them and refuses to copy them, take their size or look inside. The runtime creates the objects
// and must also free them, through the Release entry of the same type where there is one. The
// environment is made once for each loaded library path and shared by its sessions.
struct OrtEnv;
// A null pointer means success. A non-null one carries an error and is owned by the caller, who
// must hand it to ReleaseStatus after reading its message.
struct OrtStatus;
// Says where a buffer lives. A session makes one for CPU memory and uses it for every input tensor
// it wraps.
struct OrtMemoryInfo;
// One opened model. It is released by the State that holds it, while the environment it was made
// from is still there.
struct OrtSession;
// One input or output of a run. An input made from existing data only points at that buffer,
// whereas an output that Run allocates owns its own.
struct OrtValue;
// Session::run passes null for this, which asks for the runtime's default run settings.
struct OrtRunOptions;
struct OrtTypeInfo;
// Element type and dimensions of a tensor. GetTensorTypeAndShape hands out a new object each time,
// with its own release entry, separate from the value it describes.
struct OrtTensorTypeAndShapeInfo;
// Filled before CreateSession and released after it; the session does not keep the caller's
// object.
struct OrtSessionOptions;
// The default allocator belongs to the runtime and is not released by the caller. Names returned
// by the session must be freed through the same allocator that was passed in to get them.
struct OrtAllocator;

// The fixed underlying type makes the enum an int, the size the C interface passes. The numbers
// are part of that interface and cannot be renumbered.
enum OrtLoggingLevel : int {
    ORT_LOGGING_LEVEL_VERBOSE = 0,
    ORT_LOGGING_LEVEL_INFO = 1,
    ORT_LOGGING_LEVEL_WARNING = 2,
    // The level given to CreateEnv. SetSessionLogSeverityLevel takes a plain int on the same
    // scale, so the default log_severity of 3 in SessionOptions means this level as well.
    ORT_LOGGING_LEVEL_ERROR = 3,
    ORT_LOGGING_LEVEL_FATAL = 4,
};

// Lists just the element types this program names, with the numbers of the ONNX format, hence the
// gap. The runtime may write others, such as 11 for double; with a fixed underlying type every int
// is a valid value of the enum, so comparing such a result is well defined and it simply differs
// from FLOAT.
enum ONNXTensorElementDataType : int {
    // The value Session::run starts from before it asks for the output's type.
    ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED = 0,
    // The one output type that Session::run accepts; its elements are read as 4-byte floats
    // without conversion.
    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
    // The type given to every input tensor. It must match the std::int64_t elements of
    // Int64Matrix, because the runtime reads the raw buffer by this number.
    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 = 7,
};

// Session passes OrtArenaAllocator when it describes CPU memory. For input tensors that
// description only labels a buffer which already exists; nothing is allocated from it.
enum OrtAllocatorType : int { OrtInvalidAllocator = -1, OrtDeviceAllocator = 0, OrtArenaAllocator = 1 };
// Only the default kind is named, as the CPU memory description needs no other.
enum OrtMemType : int { OrtMemTypeDefault = 0 };

using Status = OrtStatus*;

// TYPED(name, return type, parameters) for the entries we call, UNTYPED(name) for the slots in
// between, which are never called and kept only for their position.
#define VELMORAN_ORT_API_ENTRIES(TYPED, UNTYPED)                                                    \
    UNTYPED(CreateStatus)                                                                          \
    TYPED(GetErrorCode, int, (const OrtStatus*))                                                   \
    TYPED(GetErrorMessage, const char*, (const OrtStatus*))                                        \
    TYPED(CreateEnv, Status, (OrtLoggingLevel, const char*, OrtEnv**))                             \
    UNTYPED(CreateEnvWithCustomLogger)                                                             \
    UNTYPED(EnableTelemetryEvents)                                                                 \
    UNTYPED(DisableTelemetryEvents)                                                                \
    TYPED(CreateSession, Status, (const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**)) \
    UNTYPED(CreateSessionFromArray)                                                                \
    TYPED(Run, Status,                                                                             \
          (OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*, std::size_t, \
           const char* const*, std::size_t, OrtValue**))                                           \
    TYPED(CreateSessionOptions, Status, (OrtSessionOptions**))                                     \
    UNTYPED(SetOptimizedModelFilePath)                                                             \
    UNTYPED(CloneSessionOptions)                                                                   \
    UNTYPED(SetSessionExecutionMode)                                                               \
    UNTYPED(EnableProfiling)                                                                       \
    UNTYPED(DisableProfiling)                                                                      \
    TYPED(EnableMemPattern, Status, (OrtSessionOptions*))                                          \
    UNTYPED(DisableMemPattern)                                                                     \
    UNTYPED(EnableCpuMemArena)                                                                     \
    UNTYPED(DisableCpuMemArena)                                                                    \
    UNTYPED(SetSessionLogId)                                                                       \
    UNTYPED(SetSessionLogVerbosityLevel)                                                           \
    TYPED(SetSessionLogSeverityLevel, Status, (OrtSessionOptions*, int))                           \
    UNTYPED(SetSessionGraphOptimizationLevel)                                                      \
    TYPED(SetIntraOpNumThreads, Status, (OrtSessionOptions*, int))                                 \
    TYPED(SetInterOpNumThreads, Status, (OrtSessionOptions*, int))                                 \
    UNTYPED(CreateCustomOpDomain)                                                                  \
    UNTYPED(CustomOpDomain_Add)                                                                    \
    UNTYPED(AddCustomOpDomain)                                                                     \
    UNTYPED(RegisterCustomOpsLibrary)                                                              \
    TYPED(SessionGetInputCount, Status, (const OrtSession*, std::size_t*))                         \
    TYPED(SessionGetOutputCount, Status, (const OrtSession*, std::size_t*))                        \
    UNTYPED(SessionGetOverridableInitializerCount)                                                 \
    UNTYPED(SessionGetInputTypeInfo)                                                               \
    UNTYPED(SessionGetOutputTypeInfo)                                                              \
    UNTYPED(SessionGetOverridableInitializerTypeInfo)                                              \
    TYPED(SessionGetInputName, Status, (const OrtSession*, std::size_t, OrtAllocator*, char**))    \
    TYPED(SessionGetOutputName, Status, (const OrtSession*, std::size_t, OrtAllocator*, char**))   \
    UNTYPED(SessionGetOverridableInitializerName)                                                  \
    UNTYPED(CreateRunOptions)                                                                      \
    UNTYPED(RunOptionsSetRunLogVerbosityLevel)                                                     \
    UNTYPED(RunOptionsSetRunLogSeverityLevel)                                                      \
    UNTYPED(RunOptionsSetRunTag)                                                                   \
    UNTYPED(RunOptionsGetRunLogVerbosityLevel)                                                     \
    UNTYPED(RunOptionsGetRunLogSeverityLevel)                                                      \
    UNTYPED(RunOptionsGetRunTag)                                                                   \
    UNTYPED(RunOptionsSetTerminate)                                                                \
    UNTYPED(RunOptionsUnsetTerminate)                                                              \
    UNTYPED(CreateTensorAsOrtValue)                                                                \
    TYPED(CreateTensorWithDataAsOrtValue, Status,                                                  \
          (const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*, std::size_t,             \
           ONNXTensorElementDataType, OrtValue**))                                                 \
    TYPED(IsTensor, Status, (const OrtValue*, int*))                                               \
    TYPED(GetTensorMutableData, Status, (OrtValue*, void**))                                       \
    UNTYPED(FillStringTensor)                                                                      \
    UNTYPED(GetStringTensorDataLength)                                                             \
    UNTYPED(GetStringTensorContent)                                                                \
    UNTYPED(CastTypeInfoToTensorInfo)                                                              \
    UNTYPED(GetOnnxTypeFromTypeInfo)                                                               \
    UNTYPED(CreateTensorTypeAndShapeInfo)                                                          \
    UNTYPED(SetTensorElementType)                                                                  \
    UNTYPED(SetDimensions)                                                                         \
    TYPED(GetTensorElementType, Status, (const OrtTensorTypeAndShapeInfo*, ONNXTensorElementDataType*)) \
    TYPED(GetDimensionsCount, Status, (const OrtTensorTypeAndShapeInfo*, std::size_t*))            \
    TYPED(GetDimensions, Status, (const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t))   \
    UNTYPED(GetSymbolicDimensions)                                                                 \
    UNTYPED(GetTensorShapeElementCount)                                                            \
    TYPED(GetTensorTypeAndShape, Status, (const OrtValue*, OrtTensorTypeAndShapeInfo**))           \
    UNTYPED(GetTypeInfo)                                                                           \
    UNTYPED(GetValueType)                                                                          \
    UNTYPED(CreateMemoryInfo)                                                                      \
    TYPED(CreateCpuMemoryInfo, Status, (OrtAllocatorType, OrtMemType, OrtMemoryInfo**))            \
    UNTYPED(CompareMemoryInfo)                                                                     \
    UNTYPED(MemoryInfoGetName)                                                                     \
    UNTYPED(MemoryInfoGetId)                                                                       \
    UNTYPED(MemoryInfoGetMemType)                                                                  \
    UNTYPED(MemoryInfoGetType)                                                                     \
    UNTYPED(AllocatorAlloc)                                                                        \
    TYPED(AllocatorFree, Status, (OrtAllocator*, void*))                                           \
    UNTYPED(AllocatorGetInfo)                                                                      \
    TYPED(GetAllocatorWithDefaultOptions, Status, (OrtAllocator**))                                \
    UNTYPED(AddFreeDimensionOverride)                                                              \
    UNTYPED(GetValue)                                                                              \
    UNTYPED(GetValueCount)                                                                         \
    UNTYPED(CreateValue)                                                                           \
    UNTYPED(CreateOpaqueValue)                                                                     \
    UNTYPED(GetOpaqueValue)                                                                        \
    UNTYPED(KernelInfoGetAttribute_float)                                                          \
    UNTYPED(KernelInfoGetAttribute_int64)                                                          \
    UNTYPED(KernelInfoGetAttribute_string)                                                         \
    UNTYPED(KernelContext_GetInputCount)                                                           \
    UNTYPED(KernelContext_GetOutputCount)                                                          \
    UNTYPED(KernelContext_GetInput)                                                                \
    UNTYPED(KernelContext_GetOutput)                                                               \
    TYPED(ReleaseEnv, void, (OrtEnv*))                                                             \
    TYPED(ReleaseStatus, void, (OrtStatus*))                                                       \
    TYPED(ReleaseMemoryInfo, void, (OrtMemoryInfo*))                                               \
    TYPED(ReleaseSession, void, (OrtSession*))                                                     \
    TYPED(ReleaseValue, void, (OrtValue*))                                                         \
    UNTYPED(ReleaseRunOptions)                                                                     \
    UNTYPED(ReleaseTypeInfo)                                                                       \
    TYPED(ReleaseTensorTypeAndShapeInfo, void, (OrtTensorTypeAndShapeInfo*))                       \
    TYPED(ReleaseSessionOptions, void, (OrtSessionOptions*))

// Makes a slot a function pointer with a full signature. TYPED(ReleaseEnv, void, (OrtEnv*))
// becomes void(*ReleaseEnv) (OrtEnv*); and since the parameter list travels in its own
// parentheses, its commas do not split the macro's arguments. The compiler checks calls against
// this text alone, so a wrong type here would compile and fail at run time.
#define VELMORAN_ORT_TYPED_MEMBER(name, result, parameters) result(*name) parameters;
// Makes a slot a plain pointer that holds its place: UNTYPED(CreateStatus) becomes void*
// CreateStatus; and trying to call it does not compile. To start using such an entry, change it to
// TYPED where it stands and give its exact signature.
#define VELMORAN_ORT_UNTYPED_MEMBER(name) void* name;
// A view of memory owned by the runtime, used only through a const pointer. The real table may go
// on after the last member, so sizeof(OrtApi) measures the declared part and not the whole.
struct OrtApi {
    // Members follow list order, counted from 0: CreateStatus is slot 0, CreateEnv slot 3 and Run
    // slot 9. With 8-byte pointers Run therefore sits at byte 72, and one line dropped before it
    // would make the call read byte 64, which belongs to CreateSessionFromArray.
    VELMORAN_ORT_API_ENTRIES(VELMORAN_ORT_TYPED_MEMBER, VELMORAN_ORT_UNTYPED_MEMBER)
};
#undef VELMORAN_ORT_TYPED_MEMBER
#undef VELMORAN_ORT_UNTYPED_MEMBER

// The small fixed table that OrtGetApiBase returns. It comes before any version is agreed on, so
// these two members and their order must match the runtime exactly.
struct OrtApiBase {
    // Returns null for a version the runtime does not support. The returned table belongs to the
    // runtime and is not freed.
    const OrtApi* (*GetApi)(std::uint32_t version);
    // Needs neither a version nor an environment, so library_version can call it straight from the
    // base. The text is the runtime's own and is not freed.
    const char* (*GetVersionString)();
};

using GetApiBaseFunction = const OrtApiBase* (*)();

// Turns the entry's name into a string literal and ignores its type and parameters. The comma
// after each literal separates the elements, and the one left after the last is allowed in an
// initializer.
#define VELMORAN_ORT_TYPED_NAME(name, result, parameters) #name,
// Must yield one element just as the typed form does. If untyped slots were left out, the names
// after the first of them would shift and the size check below would fail.
#define VELMORAN_ORT_UNTYPED_NAME(name) #name,
// Has one name per slot in table order, so API_ENTRY_NAMES[3] is "CreateEnv", the member in slot
// 3. Being inline, it is one array shared by every source file that includes the header.
inline constexpr const char* API_ENTRY_NAMES[] = {
    VELMORAN_ORT_API_ENTRIES(VELMORAN_ORT_TYPED_NAME, VELMORAN_ORT_UNTYPED_NAME)};
#undef VELMORAN_ORT_TYPED_NAME
#undef VELMORAN_ORT_UNTYPED_NAME

// The division gives the number of names, and multiplying by the pointer size gives the bytes the
// table should take: 10 names would need 80 bytes with 8-byte pointers. This catches padding or a
// slot of another size. It cannot notice a missing or swapped entry, because both sides come from
// the same list; that is left to the test against the published table.
static_assert(sizeof(OrtApi) == sizeof(API_ENTRY_NAMES) / sizeof(API_ENTRY_NAMES[0]) * sizeof(void*),
              "every slot of the table is one pointer");

} // namespace velmoran::onnx::ort
