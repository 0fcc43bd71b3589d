#pragma once

#include <string>
#include <vector>

namespace usbdevmgr {

// The launch agent's registry: the string values (name and data) of the
// subkeys of its configuration key, one file per root, written whole and
// atomically (mode 0600 in folders of mode 0700). Every call reads the file,
// so changes made from outside are seen at once.
//
//   this user:    $XDG_CONFIG_HOME/Vantor/usbdevmgr/launch-agent
//   machine-wide: $VANTOR_MACHINE_REGISTRY/usbdevmgr/launch-agent
//                 ($VANTOR_MACHINE_REGISTRY defaults to /etc/vantor/registry)
//
// A line is "subkey TAB name TAB data", with '%', TAB, CR and LF written as
// %25, %09, %0D and %0A. Data are compared without regard to letter case.
// Results are 0, kNotFound, or an errno value.
class LaunchAgentRegistry
{
public:
    enum Root
    {
        LocalMachine,
        CurrentUser
    };

    static constexpr int kNotFound = 1168;
    // Bounds of one value and of one subkey.
    static constexpr size_t kMaxSubkey = 255;
    static constexpr size_t kMaxName = 6000;
    static constexpr size_t kMaxData = 12000;
    static constexpr size_t kMaxValues = 10000;

    // The files of both roots as the environment names them.
    LaunchAgentRegistry();
    LaunchAgentRegistry(std::string userFile, std::string machineFile);

    int writeValue(Root root, const std::string &subkey, const std::string &name,
                   const std::string &data);
    int removeValueWithData(Root root, const std::string &subkey, const std::string &data);
    bool hasValueWithData(Root root, const std::string &subkey, const std::string &data) const;

    // The files to run when a phone arrives: the data under "Add" that is not
    // under "Remove" of the same root, machine-wide first, each path once.
    std::vector<std::string> triggers() const;

    // Text comparison as the registry does it: letter case ignored.
    static bool sameText(const std::string &a, const std::string &b);

private:
    struct Value
    {
        std::string subkey;
        std::string name;
        std::string data;
    };

    const std::string &fileOf(Root root) const;
    int load(Root root, std::vector<Value> &values) const;
    int save(Root root, const std::vector<Value> &values) const;
    static std::vector<Value>::iterator find(std::vector<Value> &values, const std::string &subkey,
                                             const std::string &data);

    std::string m_userFile;
    std::string m_machineFile;
};

} // namespace usbdevmgr
