// The verify policy: which capabilities a bundle may need and what is asked
// of its signature. The container never checks a signature itself; only a
// trust provider examines one (see ov_bundle_verify_policy).
#include <string.h>

#include "host/bundle.h"
#include "host/bundle_internal.h"

namespace {

constexpr size_t kProviderMessage = 256;

}  // namespace

ov_bundle_verify_policy *ov_bundle_verify_policy_init(ov_bundle_verify_policy *policy) {
    if (policy == nullptr)
        return nullptr;
    memset(policy, 0, sizeof *policy);
    policy->size = sizeof(ov_bundle_verify_policy);
    policy->allowed_capabilities = UINT64_MAX;
    return policy;
}

bool ov_bundle_verify(const ov_bundle *bundle, const ov_bundle_verify_policy *policy,
                      ov_bundle_error *error) {
    ov_bundle_verify_policy defaults;
    if (policy == nullptr)
        policy = ov_bundle_verify_policy_init(&defaults);
    if (bundle == nullptr || policy->size < sizeof(ov_bundle_verify_policy)) {
        ov_bundle_fail(error, OV_BUNDLE_INVALID_ARGUMENT, 0,
                       "valid application bundle and verification policy are required");
        return false;
    }
    if ((bundle->required_capabilities & ~policy->allowed_capabilities) != 0) {
        ov_bundle_fail(error, OV_BUNDLE_CAPABILITY_DENIED, 0,
                       "bundle requires capabilities outside the allowed policy mask");
        return false;
    }
    bool is_signed = ov_bundle_is_signed(bundle);
    if (policy->require_signature && !is_signed) {
        ov_bundle_fail(error, OV_BUNDLE_SIGNATURE_REQUIRED, 0,
                       "application bundle signature is required by policy");
        return false;
    }
    if (!is_signed)
        return true;
    if (policy->trust_provider != nullptr) {
        char message[kProviderMessage] = {};
        const ov_archive *archive = bundle->archive;
        if (policy->trust_provider(bundle, archive->signing_id, archive->signature_algorithm,
                                   archive->signer, archive->signature, archive->signature_length,
                                   policy->trust_user_data, message, sizeof message))
            return true;
        // The provider's text is outside input: it is cut at the buffer's
        // end whether or not the provider terminated it.
        message[sizeof message - 1] = '\0';
        ov_bundle_fail(error, OV_BUNDLE_INVALID_SIGNATURE, 0,
                       "application bundle signature is not trusted: %s",
                       message[0] != '\0' ? message : "trust provider rejected it");
        return false;
    }
    if (policy->verify_signature) {
        ov_bundle_fail(error, OV_BUNDLE_INVALID_SIGNATURE, 0,
                       "bundle signature verification requested without a trust provider");
        return false;
    }
    return true;
}
