// State of the History page.
#pragma once

namespace vorda {

struct HistoryPageState {};

}  // namespace vorda
