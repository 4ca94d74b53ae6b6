// Bodies of the kernel commands: start, run, interrupt, status, shutdown, completion,
// inspection and the widget comm relays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/adapter.hpp"
#include "kova/domain/python.hpp"
#include "kova/python/supervisor.hpp"
#include "kova/shell/invoke.hpp"

namespace kova::app::commands {

// Gives the widget a fresh kernel (its previous one shut down first) whose events go on the
// channel; the new kernel's status.
async::Task<Result<domain::KernelStatus>> python_start_kernel(Context& ctx, const std::string& widget_id,
                                                              const shell::Channel& events);
async::Task<Result<Null>> python_execute(Context& ctx, const std::string& widget_id,
                                         const domain::ExecuteRequest& request);
async::Task<Result<domain::InterruptOutcome>> python_interrupt(Context& ctx, const std::string& widget_id);
async::Task<Result<domain::KernelStatus>> python_kernel_status(Context& ctx, const std::string& widget_id);
async::Task<Result<domain::KernelStatus>> python_shutdown_kernel(Context& ctx, const std::string& widget_id);
// Never fails once its arguments are read: no answer is the empty completion.
async::Task<Result<domain::KernelCompletion>> python_complete(Context& ctx, const std::string& widget_id,
                                                              const std::string& code, const std::uint32_t& cursor);
async::Task<Result<std::string>> python_inspect(Context& ctx, const std::string& widget_id, const std::string& code,
                                                const std::uint32_t& cursor);
async::Task<Result<Null>> python_comm(Context& ctx, const std::string& widget_id, const std::string& comm_id,
                                      const std::string& data, const std::vector<std::string>& buffers);
async::Task<Result<Null>> python_comm_sync(Context& ctx, const std::string& widget_id);

}  // namespace kova::app::commands

namespace kova::app::python {
// The kernel script shipped beside the application, or "the kernel script is missing from this
// installation".
std::expected<std::filesystem::path, CommandError> kernel_script_path(const std::filesystem::path& resource_dir);
// The same in the installation folder; where that cannot be found, no kernel is started and the
// answer says why.
std::expected<std::filesystem::path, CommandError> shipped_kernel_script();
// How the application starts a kernel: its child list, the containment road its configuration
// asks for, and the waits of the kernel's data requests.
kova::python::supervisor::StartOptions kernel_start_options(AppState& state, std::filesystem::path interpreter,
                                                            std::filesystem::path script);
}  // namespace kova::app::python
