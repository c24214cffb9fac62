#include "console.h"
#include "text.h"

int main(int argc, char** /*argv*/) {
  using namespace slotfit;
  if (argc < 2) {
    out(concat(style::Cyan, "Usage:", style::Reset, " slotfit <directory-with-jsonl-files>\n"));
    return 1;
  }
  return 0;
}
