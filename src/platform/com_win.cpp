// A thread that was already in another apartment (a host's single-threaded UI
// thread) keeps it: the join then fails with RPC_E_CHANGED_MODE and must not be
// balanced by a leave.
#include "platform/com.h"

#include <objbase.h>

namespace sorvane {

ComApartment::ComApartment() : joined_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}

ComApartment::~ComApartment() {
    if (joined_) CoUninitialize();
}

MtaUsage::MtaUsage() {
    CO_MTA_USAGE_COOKIE cookie = nullptr;
    if (SUCCEEDED(CoIncrementMTAUsage(&cookie))) cookie_ = cookie;
}

MtaUsage::~MtaUsage() {
    if (cookie_) CoDecrementMTAUsage(static_cast<CO_MTA_USAGE_COOKIE>(cookie_));
}

}  // namespace sorvane
