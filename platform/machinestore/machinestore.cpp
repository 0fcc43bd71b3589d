/*
 * Reads one value of a machine-wide key, which is opened for reading under HKEY_LOCAL_MACHINE for
 * the length of the call.
 */
#include "machinestore/machinestore.h"

#include "registry/reg_key.h"

namespace machinestore {

bool ReadValue(const std::string &key, const std::string &name, void *buffer, uint32_t &size,
               uint32_t &error)
{
    RegKey opened(HKEY_LOCAL_MACHINE, key, false, KEY_READ);
    if (!opened.IsOpen()) {
        error = opened.GetLastError();
        size = 0;
        return false;
    }
    // QueryValue reports a type, which is not handed on.
    DWORD type = 0;
    DWORD room = size;
    const bool read = opened.QueryValue(name, type, buffer, room);
    size = room;
    error = read ? 0 : opened.GetLastError();
    return read;
}

} // namespace machinestore
