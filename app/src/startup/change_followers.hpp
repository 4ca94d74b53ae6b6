// Who follows up which change: the one place that subscribes the features to the notices.
#pragma once

namespace kova::app {

class ChangeNotices;

// Subscribes every follower, in the order they run. Called once for each application state,
// before it is shared.
void subscribe_change_followers(ChangeNotices& notices);

}  // namespace kova::app
