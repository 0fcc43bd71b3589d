// Meshkeeper, the connection manager: serves its objects on the session bus
// as com.vantor.Meshkeeper, started by the bus on a client's first call.
//
//   meshkeeper                   serve until SIGTERM, SIGINT or the bus goes
//   meshkeeper /RegServer        install the bus activation file (machine-wide)
//   meshkeeper /RegServerPerUser install it for the current user
//   meshkeeper /UnregServer, /UnregServerPerUser   remove it again
//
// Owning the bus name is the instance lock: a second instance exits with 0.

#include "MeshkeeperBus.h"
#include "application.h"
#include "command_line.h"
#include "configuration/configuration_store.h"
#include "device_objects.h"
#include "logging/logging.h"
#include "meshkeeper_object.h"
#include "program_globals.h"
#include "registry/reg_key.h"
#include "request_workers.h"
#include "rpc_client.h"
#include "service_registration.h"
#include "sign_in_objects.h"
#include "system/exception_report.h"
#include "system/system_information.h"
#include "system_events.h"

#include <openssl/rand.h>
#include <sdbus-c++/sdbus-c++.h>

#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <thread>

namespace {

constexpr int kEFail = static_cast<int>(meshkeeper_bus::kEFail);

application the_application;

// Serves until SIGTERM, SIGINT or the loss of the bus; the result of the run.
int run(sigset_t signals)
{
    logging::logger_type &log = logging::global_logger();
    std::unique_ptr<sdbus::IConnection> connection;
    try {
        connection = sdbus::createSessionBusConnection();
    } catch (const sdbus::Error &error) {
        MK_LOG(log, logging::error) << "No session bus: " << error.getMessage();
        return kEFail;
    }
    // Calls that arrive before the objects exist wait in the connection's queue
    // until the loop runs.
    try {
        connection->requestName(meshkeeper_bus::kServiceName);
    } catch (const sdbus::Error &) {
        MK_LOG(log, logging::error)
            << "Another instance of peer manager is already active, exiting";
        return 0;
    }
    if (!the_application.start()) {
        MK_LOG(log, logging::error) << "peer manager run failed.";
        return kEFail;
    }

    // The calls that wait on others answer from here; the clients' callbacks
    // go out on a connection of their own.
    auto workers = std::make_unique<request_workers>();
    const std::shared_ptr<callback_channel> callbacks = callback_channel::open();
    device_objects devices(*connection);
    auto meshkeeper =
        std::make_shared<meshkeeper_object>(*connection, devices, callbacks, *workers);
    meshkeeper_program::set_meshkeeper_instance(meshkeeper);
    auto accounts = std::make_unique<vexid_manager_object>(*connection, *workers, *meshkeeper);

    // A client whose unique name loses its owner has left: its cookies go.
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bus->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call([meshkeeper = std::weak_ptr<meshkeeper_object>(meshkeeper)](
                  const std::string &name, const std::string &, const std::string &owner) {
            if (!name.empty() && name[0] == ':' && owner.empty())
                if (auto object = meshkeeper.lock())
                    object->drop_owner(name);
        });
    bus->finishRegistration();

    int received = 0;
    std::thread signal_watch([&connection, &received, signals] {
        sigwait(&signals, &received);
        if (received != SIGUSR1)
            MK_LOG(logging::global_logger(), logging::error)
                << "Signal " << received << " received; leaving the loop";
        connection->leaveEventLoop();
    });

    int result = 0;
    try {
        connection->enterEventLoop();
    } catch (const sdbus::Error &error) {
        MK_LOG(log, logging::error) << "Session bus lost: " << error.getMessage();
    }
    // Wakes the signal thread when the loop ended by itself.
    pthread_kill(signal_watch.native_handle(), SIGUSR1);
    signal_watch.join();
    // SIGTERM or the loss of the bus: the session ends, and the log-off
    // handler runs while the core is whole.
    if (received != SIGINT)
        meshkeeper_program::report_session_end();

    bus.reset();
    // No client gets an event any more (those the core still holds included),
    // and no reply to one is taken.
    meshkeeper->stop_clients();
    if (callbacks)
        callbacks->stop();
    // Requests in progress finish (within their time limits) before the
    // objects they answer for go; queued ones are not run. Answers waiting
    // for the disk go before the connection they answer through.
    workers.reset();
    registry_write_all();
    accounts.reset();
    meshkeeper_program::release_globals();
    meshkeeper.reset();
    return result;
}

int registration(meshkeeper_program::run_mode mode)
{
    using meshkeeper_program::run_mode;
    const std::string executable = zel::devedaz_utility::get_executable_path();
    switch (mode) {
    case run_mode::register_server:
        return meshkeeper_program::register_service(
            meshkeeper_program::system_service_folder(), executable,
            meshkeeper_program::service_readers::every_user);
    case run_mode::register_server_per_user:
        return meshkeeper_program::register_service(meshkeeper_program::user_service_folder(),
                                                    executable);
    case run_mode::unregister_server:
        return meshkeeper_program::unregister_service(meshkeeper_program::system_service_folder());
    case run_mode::unregister_server_per_user:
        return meshkeeper_program::unregister_service(meshkeeper_program::user_service_folder());
    default:
        return 0;
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Everything Meshkeeper and the programs it starts write is the user's
    // alone: files 0600, folders 0700. The bus activation file for every user
    // says otherwise where it is written.
    ::umask(077);
    // Every thread inherits the mask; the signal thread alone takes these.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    install_exception_report_handler(L"Meshkeeper");
    RAND_status();

    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto mode = meshkeeper_program::parse_command_line(arguments);
    // The uninstall modes exit with 1 whatever happened; they neither serve nor
    // look for another instance.
    if (mode == meshkeeper_program::run_mode::uninstall_user) {
        the_application.uninstall_user();
        return 1;
    }
    if (mode == meshkeeper_program::run_mode::uninstall_system) {
        the_application.uninstall_system();
        return 1;
    }

    the_application.make_files_private();
    the_application.init_logging();
    logging::logger_type &log = logging::global_logger();
    const std::string os = zel::devedaz_utility::get_os_version_name();
    MK_LOG(log, logging::info) << "System: " << (os.empty() ? "Unknown" : os);
    const std::string version = get_application_version();
    MK_LOG(log, logging::info) << "Meshkeeper: [" << (version.empty() ? "Unknown" : version) << "]";
    MK_LOG(log, logging::info) << "application start.  Cmd: \""
                               << meshkeeper_program::join_command_line(arguments) << "\"";

    const int result =
        mode == meshkeeper_program::run_mode::serve ? run(signals) : registration(mode);

    MK_LOG(log, logging::error) << "Meshkeeper stopping";
    the_application.stop();
    return result;
}
