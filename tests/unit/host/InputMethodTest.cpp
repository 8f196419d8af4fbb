/*
 * Checks, row by row, that ximWithoutServer() says yes when the module is xim, the user did not
 * ask for it and no XIM server runs.
 */
#include "app/InputMethod.h"

#include <gtest/gtest.h>

namespace k4::app {
namespace {

TEST(InputMethodTest, OnlyAnXimModuleThatNothingServesIsReplaced) {
  struct Case {
    const char* what;
    InputMethodFacts facts;
    bool replaced;
  };
  // The first flag is set where the user named the module, the last where a server runs. Each xim
  // row that stays flips one of them.
  const Case cases[] = {
      {"Chinese locale, no server", {"xim", false, true, false}, true},
      {"an XIM server runs (fcitx, ibus-x11)", {"xim", false, true, true}, false},
      {"the user asked for xim", {"xim", true, true, false}, false},
      {"ibus picked for the locale", {"ibus", false, true, false}, false},
      {"fcitx from GTK_IM_MODULE", {"fcitx", true, true, false}, false},
      {"the built-in context already", {"gtk-im-context-simple", false, true, false}, false},
      {"Wayland", {"wayland", false, false, false}, false},
      {"nothing known", {"", false, true, false}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ximWithoutServer(c.facts), c.replaced) << c.what;
}

}  // namespace
}  // namespace k4::app
