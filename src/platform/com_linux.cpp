// Linux has no object apartments: the loopback objects are plain C++ objects.
#include "platform/com.h"

namespace sorvane {

ComApartment::ComApartment() = default;
ComApartment::~ComApartment() = default;
MtaUsage::MtaUsage() = default;
MtaUsage::~MtaUsage() = default;

}  // namespace sorvane
