// A phone's device property as text ("TYPE:VALUE", as phonesim takes it) and
// the check of what may travel on the bus.
#include "FuzzHarness.h"
#include "PropertyValue.h"

#include <sdbus-c++/Types.h>

VANTOR_FUZZ_HARNESS(device_property)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    usbdevmgr::PropertyValue value;
    std::string error;
    if (!usbdevmgr::parsePropertyValue(text, value, error))
        return 0;
    const usbdevmgr::Property property{text.substr(0, text.find(':')), value};
    if (usbdevmgr::checkProperty(property, error)) {
        usbdevmgr::PropertyValue back;
        usbdevmgr::fromBusValue(usbdevmgr::toBusValue(value), back);
    }
    return 0;
}
