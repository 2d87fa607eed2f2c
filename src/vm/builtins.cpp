// The 161 rows of the built-in definition table and their lookups.
#include "vm/builtins.h"

#include "runtime/platform/platform.h"
#include "vm/types.h"

namespace {

constexpr uint64_t kMany = OV_BUILTIN_UNBOUNDED;

}  // namespace

// Rows are grouped by the library that serves them; the comment before each
// group gives the ids of its first and last row. Never insert a row in the
// middle: the position is the id.
constexpr ov_builtin_definition ov_builtin_definitions[OV_BUILTIN_COUNT] = {
    // 1-38: the virtual machine's own built-ins
    {"STR", 1, 3, OV_TYPE_STRING},
    {"LEN", 1, 1, OV_TYPE_INTEGER},
    {"UPPER", 1, 1, OV_TYPE_STRING},
    {"LOWER", 1, 1, OV_TYPE_STRING},
    {"ABS", 1, 1, OV_TYPE_ANY},
    {"INT", 1, 1, OV_TYPE_INTEGER},
    {"VAL", 1, 1, OV_TYPE_NUMBER},
    {"DECIMAL", 1, 1, OV_TYPE_DECIMAL},
    {"TYPEOF", 1, 1, OV_TYPE_STRING},
    {"DATE", 0, 0, OV_TYPE_DATE},
    {"DATETIME", 0, 0, OV_TYPE_DATETIME},
    {"JSONENCODE", 1, 1, OV_TYPE_STRING},
    {"JSONDECODE", 1, 1, OV_TYPE_JSON},
    {"MIN", 1, 1, OV_TYPE_ANY},
    {"MAX", 1, 1, OV_TYPE_ANY},
    {"EVAL", 1, kMany, OV_TYPE_ANY},
    {"AADD", 2, 2, OV_TYPE_ANY},
    {"ASET", 3, 3, OV_TYPE_ANY},
    {"AINS", 3, 3, OV_TYPE_ANY},
    {"ADEL", 2, 2, OV_TYPE_ANY},
    {"MAPSET", 3, 3, OV_TYPE_ANY},
    {"HASKEY", 2, 2, OV_TYPE_LOGICAL},
    {"MAPREMOVE", 2, 2, OV_TYPE_ANY},
    {"KEYS", 1, 1, OV_TYPE_ARRAY},
    {"VALUES", 1, 1, OV_TYPE_ARRAY},
    {"CLASSNAME", 1, 1, OV_TYPE_STRING},
    {"PROPERTIES", 1, 1, OV_TYPE_ARRAY},
    {"METHODS", 1, 1, OV_TYPE_ARRAY},
    {"HASPROPERTY", 2, 2, OV_TYPE_LOGICAL},
    {"HASMETHOD", 2, 2, OV_TYPE_LOGICAL},
    {"GETPROPERTY", 2, 2, OV_TYPE_ANY},
    {"SETPROPERTY", 3, 3, OV_TYPE_ANY},
    {"GCCOLLECT", 0, 0, OV_TYPE_INTEGER},
    {"GCSTATS", 0, 0, OV_TYPE_MAP},
    {"SHOWFORM", 1, 1, OV_TYPE_NULL},
    {"HIDEFORM", 1, 1, OV_TYPE_NULL},
    {"CLOSEFORM", 1, 1, OV_TYPE_NULL},
    {"SLEEP", 1, 1, OV_TYPE_NULL},
    // 39-51: math
    {"SIGN", 1, 1, OV_TYPE_INTEGER},
    {"ROUND", 1, 2, OV_TYPE_ANY},
    {"FLOOR", 1, 1, OV_TYPE_ANY},
    {"CEIL", 1, 1, OV_TYPE_ANY},
    {"CEILING", 1, 1, OV_TYPE_ANY},
    {"TRUNC", 1, 2, OV_TYPE_ANY},
    {"SQRT", 1, 1, OV_TYPE_NUMBER},
    {"POW", 2, 2, OV_TYPE_NUMBER},
    {"EXP", 1, 1, OV_TYPE_NUMBER},
    {"LOG", 1, 1, OV_TYPE_NUMBER},
    {"LOG10", 1, 1, OV_TYPE_NUMBER},
    {"MOD", 2, 2, OV_TYPE_ANY},
    {"CLAMP", 3, 3, OV_TYPE_ANY},
    // 52-60: statistics
    {"SUM", 1, 1, OV_TYPE_ANY},
    {"MEAN", 1, 1, OV_TYPE_ANY},
    {"AVERAGE", 1, 1, OV_TYPE_ANY},
    {"MEDIAN", 1, 1, OV_TYPE_ANY},
    {"VARIANCE", 1, 2, OV_TYPE_ANY},
    {"STDDEV", 1, 2, OV_TYPE_ANY},
    {"PERCENTILE", 2, 2, OV_TYPE_ANY},
    {"COUNTNUM", 1, 1, OV_TYPE_INTEGER},
    {"RANGE", 1, 1, OV_TYPE_ANY},
    // 61-66: files
    {"OPEN", 2, 2, OV_TYPE_FILE},
    {"READ", 1, 2, OV_TYPE_STRING},
    {"WRITE", 2, 2, OV_TYPE_INTEGER},
    {"APPEND", 2, 2, OV_TYPE_INTEGER},
    {"CLOSEFILE", 1, 1, OV_TYPE_NULL},
    {"READLINE", 1, 1, OV_TYPE_ANY},
    // 67-71: VornDB
    {"ZCONNECT", 1, 1, OV_TYPE_LOGICAL},
    {"ZCONNECTED", 0, 0, OV_TYPE_LOGICAL},
    {"ZEXECUTE", 1, 1, OV_TYPE_INTEGER},
    {"ZQUERY", 1, 1, OV_TYPE_ARRAY},
    {"ZDISCONNECT", 0, 0, OV_TYPE_LOGICAL},
    // 72-76: tasks
    {"THREADSTATUS", 1, 1, OV_TYPE_STRING},
    {"THREADDONE", 1, 1, OV_TYPE_LOGICAL},
    {"THREADERROR", 1, 1, OV_TYPE_STRING},
    {"THREADID", 1, 1, OV_TYPE_INTEGER},
    {"THREADPOOLSIZE", 0, 0, OV_TYPE_INTEGER},
    // 77-96: synchronisation
    {"MUTEX", 0, 0, OV_TYPE_MUTEX},
    {"LOCK", 1, 2, OV_TYPE_LOGICAL},
    {"UNLOCK", 1, 1, OV_TYPE_LOGICAL},
    {"MUTEXSTATUS", 1, 1, OV_TYPE_MAP},
    {"ATOMICINTEGER", 0, 1, OV_TYPE_ATOMICINTEGER},
    {"ATOMICGET", 1, 1, OV_TYPE_INTEGER},
    {"ATOMICSET", 2, 2, OV_TYPE_INTEGER},
    {"ATOMICADD", 2, 2, OV_TYPE_INTEGER},
    {"ATOMICINC", 1, 1, OV_TYPE_INTEGER},
    {"ATOMICDEC", 1, 1, OV_TYPE_INTEGER},
    {"ATOMICCOMPAREEXCHANGE", 3, 3, OV_TYPE_LOGICAL},
    {"CHANNEL", 1, 1, OV_TYPE_CHANNEL},
    {"CHANNELSEND", 2, 3, OV_TYPE_LOGICAL},
    {"CHANNELRECEIVE", 1, 2, OV_TYPE_ANY},
    {"CHANNELCLOSE", 1, 1, OV_TYPE_LOGICAL},
    {"CHANNELCOUNT", 1, 1, OV_TYPE_INTEGER},
    {"CHANNELCAPACITY", 1, 1, OV_TYPE_INTEGER},
    {"CHANNELCLOSED", 1, 1, OV_TYPE_LOGICAL},
    {"CHANNELSTATUS", 1, 1, OV_TYPE_MAP},
    {"SYNCSTATS", 0, 1, OV_TYPE_MAP},
    // 97-104: regular expressions and the find engine
    {"REGEXCOMPILE", 1, 2, OV_TYPE_REGEX},
    {"REGEXMATCH", 2, 3, OV_TYPE_LOGICAL},
    {"REGEXFIND", 2, 3, OV_TYPE_ANY},
    {"REGEXFINDALL", 2, 3, OV_TYPE_ARRAY},
    {"REGEXREPLACE", 3, 4, OV_TYPE_STRING},
    {"REGEXSPLIT", 2, 3, OV_TYPE_ARRAY},
    {"REGEXESCAPE", 1, 1, OV_TYPE_STRING},
    {"ZARNOFIND", 11, 11, OV_TYPE_ANY},
    // 105-107: URL requests (107 is the first shadowable id)
    {"URLGET", 1, 2, OV_TYPE_MAP},
    {"URLPOST", 2, 3, OV_TYPE_MAP},
    {"URLREQUEST", 3, 4, OV_TYPE_MAP},
    // 108-111: one-time passwords and trimming
    {"TOTP", 1, 2, OV_TYPE_STRING},
    {"TRIM", 1, 1, OV_TYPE_STRING},
    {"LTRIM", 1, 1, OV_TYPE_STRING},
    {"RTRIM", 1, 1, OV_TYPE_STRING},
    // 112-117: resource factories and first-generation cryptography
    {"SQLITEOPEN", 1, 2, OV_TYPE_DATABASE},
    {"WSCLIENT", 1, 2, OV_TYPE_WEBSOCKET},
    {"SECURERANDOM", 1, 1, OV_TYPE_STRING},
    {"PASSWORDHASH", 1, 2, OV_TYPE_STRING},
    {"PASSWORDVERIFY", 2, 2, OV_TYPE_LOGICAL},
    {"SHA256", 1, 1, OV_TYPE_STRING},
    // 118-124: first-run module
    {"APPDATADIR", 1, 1, OV_TYPE_STRING},
    {"APPLOCK", 1, 1, OV_TYPE_LOGICAL},
    {"PROMPT", 1, 2, OV_TYPE_STRING},
    {"PRIVATEWRITE", 2, 2, OV_TYPE_INTEGER},
    {"POSTGRESOPEN", 1, 1, OV_TYPE_DATABASE},
    {"APPARGUMENTS", 0, 0, OV_TYPE_ARRAY},
    {"PRIVATEREAD", 1, 2, OV_TYPE_ANY},
    // 125-137: binary files and incremental SHA-256
    {"BINOPEN", 2, 2, OV_TYPE_ANY},
    {"BINREAD", 2, 2, OV_TYPE_MAP},
    {"BINWRITE", 2, 2, OV_TYPE_INTEGER},
    {"BINSEEK", 2, 3, OV_TYPE_INTEGER},
    {"BINTELL", 1, 1, OV_TYPE_INTEGER},
    {"BINSIZE", 1, 1, OV_TYPE_INTEGER},
    {"BINFLUSH", 1, 2, OV_TYPE_LOGICAL},
    {"BINCLOSE", 1, 1, OV_TYPE_LOGICAL},
    {"BINREPLACE", 2, 3, OV_TYPE_LOGICAL},
    {"SHA256BEGIN", 0, 0, OV_TYPE_ANY},
    {"SHA256UPDATE", 2, 2, OV_TYPE_LOGICAL},
    {"SHA256FINAL", 1, 1, OV_TYPE_STRING},
    {"SHA256CLOSE", 1, 1, OV_TYPE_LOGICAL},
    // 138-151: second-generation cryptography
    {"CRYPTOKEYGEN", 1, 1, OV_TYPE_ANY},
    {"CRYPTOKEYIMPORT", 2, 2, OV_TYPE_ANY},
    {"CRYPTOPUBLICKEY", 1, 1, OV_TYPE_ARRAY},
    {"CRYPTOKEYCLOSE", 1, 1, OV_TYPE_LOGICAL},
    {"CRYPTOAEADSEAL", 4, 4, OV_TYPE_ARRAY},
    {"CRYPTOAEADOPEN", 4, 4, OV_TYPE_ARRAY},
    {"CRYPTOSIGN", 2, 2, OV_TYPE_ARRAY},
    {"CRYPTOVERIFY", 3, 3, OV_TYPE_LOGICAL},
    {"CRYPTOX25519", 2, 2, OV_TYPE_ARRAY},
    {"CRYPTOHKDF", 4, 4, OV_TYPE_ARRAY},
    {"CRYPTOHPKESEAL", 4, 5, OV_TYPE_MAP},
    {"CRYPTOHPKEOPEN", 4, 5, OV_TYPE_ARRAY},
    {"CRYPTOKEYSAVE", 3, 3, OV_TYPE_INTEGER},
    {"CRYPTOKEYLOAD", 2, 2, OV_TYPE_ANY},
    // 152-161: WebSocket server
    {"WSSERVER", 1, 1, OV_TYPE_ANY},
    {"WSNEXT", 1, 2, OV_TYPE_ANY},
    {"WSAUTHORIZE", 4, 5, OV_TYPE_LOGICAL},
    {"WSREJECT", 2, 3, OV_TYPE_LOGICAL},
    {"WSSEND", 3, 3, OV_TYPE_LOGICAL},
    {"WSSENDTEXT", 3, 3, OV_TYPE_LOGICAL},
    {"WSCLOSE", 1, 4, OV_TYPE_LOGICAL},
    {"WSREVOKE", 2, 2, OV_TYPE_INTEGER},
    {"WSINFO", 1, 2, OV_TYPE_MAP},
    {"WSFLOWCONTROL", 3, 4, OV_TYPE_LOGICAL},
};

// A missing row would leave a zeroed row at the end and shift every id after it.
static_assert(ov_builtin_definitions[OV_BUILTIN_COUNT - 1].name != nullptr &&
                  ov_builtin_definitions[OV_BUILTIN_COUNT - 1].name[0] == 'W' &&
                  ov_builtin_definitions[OV_BUILTIN_COUNT - 1].min_args == 3,
              "the last row is WSFLOWCONTROL");

namespace {

// Lowest id of each ABI-minor band, highest band first. No id needs minor 8.
struct minor_band {
    uint32_t first_id;
    uint32_t minor;
};
const minor_band kMinorBands[] = {
    {125, 12}, {118, 11}, {114, 10}, {112, 9}, {109, 7}, {108, 6}, {107, 5},
};
constexpr uint32_t kBaseVmMinor = 4;

}  // namespace

uint32_t ov_builtin_id_for_name(const char *name) {
    if (name == nullptr) {
        return 0;
    }
    for (uint32_t row = 0; row < OV_BUILTIN_COUNT; ++row) {
        if (ov_ascii_iequal(name, ov_builtin_definitions[row].name)) {
            return row + 1;
        }
    }
    return 0;
}

const ov_builtin_definition *ov_builtin_definition_for_id(uint32_t id) {
    if (id == 0 || id > OV_BUILTIN_COUNT) {
        return nullptr;
    }
    return &ov_builtin_definitions[id - 1];
}

bool ov_builtin_allows_callable_shadowing(const char *name) {
    return ov_builtin_id_for_name(name) >= OV_BUILTIN_FIRST_SHADOWABLE_ID;
}

uint32_t ov_builtin_required_vm_minor_for_id(uint32_t id) {
    if (id == 0 || id > OV_BUILTIN_COUNT) {
        return kBaseVmMinor;
    }
    for (const minor_band &band : kMinorBands) {
        if (id >= band.first_id) {
            return band.minor;
        }
    }
    return kBaseVmMinor;
}

uint32_t builtin_required_vm_minor(const char *name) {
    return ov_builtin_required_vm_minor_for_id(ov_builtin_id_for_name(name));
}
