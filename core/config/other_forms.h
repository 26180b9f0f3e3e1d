// Settings of the family's server (with its proxy mode) and php forms. This
// program never runs those forms but reads and refuses their files alike.
#pragma once

namespace tess {

struct ServerSettings {};
struct PhpSettings {};

}  // namespace tess
