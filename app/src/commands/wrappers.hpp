// The command wrappers that exist; the table names them.
#pragma once

#include "commands/command_table.hpp"

namespace kova::app::commands {

// Gives the wrappers one signature, so that the table can treat them alike. The call is mutable
// because a wrapper may change it: set_provider_credential wipes a secret in its arguments, and
// the settings wrappers can move the whole call to another thread. A caller must therefore not use
// the call after the wrapper returns, nor take the return as a sign that the answer has been sent.
void bootstrap(const CommandEnv& env, shell::Invocation& call);
void get_health(const CommandEnv& env, shell::Invocation& call);
void open_external_url(const CommandEnv& env, shell::Invocation& call);
void prepare_shutdown(const CommandEnv& env, shell::Invocation& call);
void load_workspace(const CommandEnv& env, shell::Invocation& call);
void save_workspace(const CommandEnv& env, shell::Invocation& call);
void load_chart_drawings(const CommandEnv& env, shell::Invocation& call);
void save_chart_drawings(const CommandEnv& env, shell::Invocation& call);
void create_backup(const CommandEnv& env, shell::Invocation& call);
void restore_backup(const CommandEnv& env, shell::Invocation& call);
void load_application_settings(const CommandEnv& env, shell::Invocation& call);
void save_application_settings(const CommandEnv& env, shell::Invocation& call);
void get_provider_statuses(const CommandEnv& env, shell::Invocation& call);
void set_provider_credential(const CommandEnv& env, shell::Invocation& call);
void delete_provider_credential(const CommandEnv& env, shell::Invocation& call);
void test_provider(const CommandEnv& env, shell::Invocation& call);
void check_for_update(const CommandEnv& env, shell::Invocation& call);
void install_update(const CommandEnv& env, shell::Invocation& call);

}  // namespace kova::app::commands
