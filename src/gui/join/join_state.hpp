// State of the Join page.
#pragma once

namespace vorda {

struct JoinPageState {};

}  // namespace vorda
