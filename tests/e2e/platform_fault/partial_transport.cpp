// A transport library that lacks one entry point (OrvexConvergedTransportFree):
// the tool must refuse it whole and never call what it did resolve.
#include "orvex_converged_transport.h"

#include <cstdlib>

extern "C" {

__attribute__((visibility("default"))) bool OrvexConvergedTransportInitParameters(orvex_ct_params *) { std::abort(); }
__attribute__((visibility("default"))) bool OrvexConvergedTransportCreate(const orvex_ct_params *, orvex_ct_handle *)
{
    std::abort();
}
__attribute__((visibility("default"))) bool OrvexConvergedTransportSendImage(orvex_ct_handle, const void *, uint64_t,
                                                                             uint32_t *, uint32_t, uint32_t *, void *)
{
    std::abort();
}
__attribute__((visibility("default"))) bool OrvexConvergedTransportRead(orvex_ct_handle, void *, uint64_t, uint32_t *,
                                                                        uint32_t, void *)
{
    std::abort();
}
__attribute__((visibility("default"))) bool OrvexConvergedTransportWrite(orvex_ct_handle, const void *, uint64_t,
                                                                         uint32_t *, uint32_t, void *)
{
    std::abort();
}

} // extern "C"
