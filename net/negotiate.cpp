#include "net/negotiate.h"

#include <dlfcn.h>
#include <gssapi/gssapi.h>

#include <string_view>
#include <utility>

namespace adjust {

namespace {

// The functions taken from the library, by their GSSAPI names.
struct Gss {
    decltype(&gss_import_name) importName = nullptr;
    decltype(&gss_release_name) releaseName = nullptr;
    decltype(&gss_init_sec_context) initSecContext = nullptr;
    decltype(&gss_delete_sec_context) deleteSecContext = nullptr;
    decltype(&gss_release_buffer) releaseBuffer = nullptr;
    decltype(&gss_display_status) displayStatus = nullptr;
};

template <typename F>
bool Take(void* handle, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(handle, name));  // NOLINT: dlsym gives void*
    return function != nullptr;
}

bool TakeAll(void* handle, Gss& gss) {
    return Take(handle, "gss_import_name", gss.importName) &&
           Take(handle, "gss_release_name", gss.releaseName) &&
           Take(handle, "gss_init_sec_context", gss.initSecContext) &&
           Take(handle, "gss_delete_sec_context", gss.deleteSecContext) &&
           Take(handle, "gss_release_buffer", gss.releaseBuffer) &&
           Take(handle, "gss_display_status", gss.displayStatus);
}

// The OIDs by value (RFC 2743 host-based service names; SPNEGO, RFC 4178),
// so that no data symbol of the library is needed.
char kHostBased[] = "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04";
char kSpnego[] = "\x2b\x06\x01\x05\x05\x02";
gss_OID_desc hostBasedOid{10, kHostBased};
gss_OID_desc spnegoOid{6, kSpnego};

// The library's own words for a status, major and minor.
std::string StatusText(const Gss& gss, OM_uint32 major, OM_uint32 minor) {
    std::string text;
    const auto append = [&](OM_uint32 code, int type) {
        OM_uint32 context = 0;
        // Bounded: a status has a handful of messages at most.
        for (int n = 0; n < 8; ++n) {
            OM_uint32 ignored = 0;
            gss_buffer_desc message{0, nullptr};
            if (GSS_ERROR(
                    gss.displayStatus(&ignored, code, type, GSS_C_NO_OID, &context, &message))) {
                return;
            }
            if (message.length > 0) {
                if (!text.empty()) {
                    text += ": ";
                }
                text.append(static_cast<const char*>(message.value), message.length);
            }
            gss.releaseBuffer(&ignored, &message);
            if (context == 0) {
                return;
            }
        }
    };
    append(major, GSS_C_GSS_CODE);
    if (minor != 0) {
        append(minor, GSS_C_MECH_CODE);
    }
    return text;
}

Gss gssFunctions;

}  // namespace

GssapiNegotiate::GssapiNegotiate(std::string library) : library_(std::move(library)) {}

GssapiNegotiate::~GssapiNegotiate() = default;  // a loaded library stays loaded

bool GssapiNegotiate::Load(std::string& problem) {
    if (handle_ != nullptr) {
        return true;
    }
    void* handle = dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        problem = "Kerberos のライブラリ " + library_ +
                  " を読み込めません: " + (why != nullptr ? why : "");
        return false;
    }
    // Taken into a table of its own first: a library without one of them
    // is closed again, and must leave no pointer into it in the table that
    // an instance loaded before is using.
    Gss taken;
    if (!TakeAll(handle, taken)) {
        problem = library_ + " に GSSAPI の関数がありません";
        dlclose(handle);
        return false;
    }
    gssFunctions = taken;
    handle_ = handle;
    return true;
}

SecretText GssapiNegotiate::Authorization(const std::string& proxyHost, std::string& problem) {
    if (!Load(problem)) {
        return {};
    }
    const Gss& gss = gssFunctions;
    std::string service = "HTTP@" + proxyHost;
    gss_buffer_desc serviceName{service.size(), service.data()};
    OM_uint32 minor = 0;
    gss_name_t target = GSS_C_NO_NAME;
    OM_uint32 major = gss.importName(&minor, &serviceName, &hostBasedOid, &target);
    if (GSS_ERROR(major)) {
        problem = StatusText(gss, major, minor);
        return {};
    }
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_buffer_desc token{0, nullptr};
    major = gss.initSecContext(&minor, GSS_C_NO_CREDENTIAL, &context, target, &spnegoOid, 0,
                               GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER,
                               nullptr, &token, nullptr, nullptr);
    SecretText value;
    if (GSS_ERROR(major)) {
        problem = StatusText(gss, major, minor);
    } else if (token.length == 0) {
        problem = "GSSAPI がトークンを作りませんでした";
    } else {
        // The encoded token is a credential: its temporary is wiped, and the
        // header is sized first so that no growth leaves a copy behind.
        std::string body =
            Base64(std::string_view(static_cast<const char*>(token.value), token.length));
        std::string header;
        header.reserve(10 + body.size());
        header += "Negotiate ";
        header += body;
        WipeString(body);
        value = SecretText(std::move(header));
    }
    OM_uint32 ignored = 0;
    if (token.value != nullptr) {
        gss.releaseBuffer(&ignored, &token);
    }
    if (context != GSS_C_NO_CONTEXT) {
        gss.deleteSecContext(&ignored, &context, GSS_C_NO_BUFFER);
    }
    gss.releaseName(&ignored, &target);
    return value;
}

}  // namespace adjust
