// Bodies of the broker link commands: the links state, the gateway probe, connecting and
// disconnecting links, choosing the link and the Interactive Brokers account, and arming live
// trading by typing the account id twice. Every link command answers the whole links state.
#pragma once

#include <vector>

#include "commands/adapter.hpp"
#include "kova/domain/broker.hpp"

namespace kova::app::commands {

async::Task<Result<domain::BrokerLinksState>> get_broker_links(Context& ctx);
async::Task<Result<std::vector<domain::GatewayProbe>>> probe_ibkr_gateway(Context& ctx);
async::Task<Result<domain::BrokerLinksState>> connect_broker(Context& ctx, const domain::ConnectBrokerInput& input);
async::Task<Result<domain::BrokerLinksState>> disconnect_broker(Context& ctx,
                                                                const domain::DisconnectBrokerInput& input);
async::Task<Result<domain::BrokerLinksState>> select_broker(Context& ctx, const domain::SelectBrokerInput& input);
async::Task<Result<domain::BrokerLinksState>> select_broker_account(Context& ctx,
                                                                    const domain::SelectBrokerAccountInput& input);
async::Task<Result<domain::BrokerLinksState>> arm_live_trading(Context& ctx, const domain::ArmLiveTradingInput& input);
async::Task<Result<domain::BrokerLinksState>> disarm_live_trading(Context& ctx,
                                                                  const domain::DisarmLiveTradingInput& input);

}  // namespace kova::app::commands
