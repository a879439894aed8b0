#include <gtest/gtest.h>

#include <string>

#include "module/base/mx_result_text.h"
#include "tests/support/result_print.h"

// The text of a result names its code and, where one is known, its meaning: the
// module's own error numbers (also with the position of a failing parameter in them),
// the component-object codes and the OPC UA StatusCodes.
TEST(ResultText, NamesTheCodeAndWhatItMeans) {
  struct Case {
    MxResult result;
    const char* text;
  } const cases[] = {
      {MX_OK, "0x00000000 (success)"},
      {MX_E_NO_MEMORY, "0x9811070A (no memory)"},
      {MxModuleError(LnkErr::Incompatible), "0x9811070E (incompatible)"},
      {MX_E_NOINTERFACE, "0x80004002 (interface not supported)"},
      {MxResult::FromWord(0x80120000u), "0x80120000 (The certificate provided as a parameter is not valid.)"},
      {MxModuleError(LnkError::FromNumber(0x7FF)), "0x981107FF"},                // no such error number
      // The position of a failing parameter of a list that an object added (1 to 15).
      {MxResult::FromWord(0x98119705u), "0x98119705 (size wrong, at parameter 9 of its list)"},
      {MxResult::FromWord(0x9811F703u), "0x9811F703 (index offset not served, at parameter 15 of its list)"},
      {MxResult::FromWord(0x98111706u), "0x98111706 (data invalid, at parameter 1 of its list)"},
      {MxResult::FromWord(0x981197FFu), "0x981197FF"},  // no such error number either
      {MxResult::FromWord(0x80120001u), "0x80120001"},  // info bits: no StatusCode of the table
      {MX_S_NOTHING_DONE, "0x00000001"},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(MxResultText(c.result).text), c.text);
}

// A line that keeps its own text with the code gets the meaning alone, and nothing for a
// code without one.
TEST(ResultText, MeaningAloneFollowsATextThatShowsTheCode) {
  struct Case {
    MxResult result;
    const char* text;
  } const cases[] = {
      {MX_E_NO_MEMORY, " (no memory)"},
      {MxResult::FromWord(0x80AB0000u), " (One or more arguments are invalid.)"},
      {MxModuleError(LnkError::FromNumber(0x7FF)), ""},
      {MxResult::FromWord(0xE4DD0110u), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(MxResultMeaning(c.result).text), c.text);
}
