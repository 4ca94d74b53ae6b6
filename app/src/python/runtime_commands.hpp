// Bodies of the runtime commands: status, install and its cancel, reset, disk use, packages,
// the widget frame and parked pages.
#pragma once

#include <string>
#include <vector>

#include "commands/adapter.hpp"
#include "kova/domain/python.hpp"
#include "kova/python/runtime.hpp"
#include "kova/shell/invoke.hpp"

namespace kova::app::commands {

async::Task<Result<domain::PythonRuntimeState>> python_runtime_status(Context& ctx);
// Downloads, checks and installs the pinned runtime, reporting progress on the channel.
async::Task<Result<domain::PythonRuntimeState>> python_install_runtime(Context& ctx, const shell::Channel& progress);
async::Task<Result<bool>> python_cancel_install(Context& ctx);
// Stops every kernel, then removes the runtime: a running install and every pip run are ended
// first, and only their processes' ends are waited for.
async::Task<Result<domain::PythonRuntimeState>> python_reset_runtime(Context& ctx);
async::Task<Result<domain::RuntimeUsage>> python_runtime_usage(Context& ctx);
async::Task<Result<std::vector<domain::PythonPackage>>> python_packages(Context& ctx);
async::Task<Result<std::vector<domain::PythonPackage>>> python_add_package(Context& ctx, const std::string& name);
async::Task<Result<std::vector<domain::PythonPackage>>> python_remove_package(Context& ctx, const std::string& name);
async::Task<Result<domain::WidgetFrame>> python_widget_frame(Context& ctx);
// Parks the page in the application's HtmlPark; answers the "vuv-html" address that serves it.
async::Task<Result<std::string>> python_park_html(Context& ctx, const std::string& html);

}  // namespace kova::app::commands

namespace kova::app::python {

// The runtime's state for the UI; nothing installed reports the pinned build's size and version.
domain::PythonRuntimeState to_runtime_state(kova::python::runtime::RuntimeStatus status);

}  // namespace kova::app::python
