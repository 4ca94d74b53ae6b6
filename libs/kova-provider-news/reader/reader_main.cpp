// kova-page-reader: reads the pages and feeds kova fetched, one request at a time, in a process
// of its own. Whatever a page does to the parser here costs that one answer, never kova.
//
// Its requests come on its input and its answers go to its output, as frames (reader_wire.hpp;
// a view goes as blocks of text, whose HTML kova writes); it has no other descriptor, no
// environment, the root for its folder, no new privileges, limits on its memory and CPU, and a
// system call filter that lets it read its input, write its output, take and give back memory and
// end (where the system refuses the filter it runs without and its first frame says so). Its end
// of input is its end. A feed item whose HTML stops the parser (its assertions abort) costs the
// read's process and the item's HTML only: the process answers which item it was reading, and
// kova asks again with that item's HTML read without the parser.
#include "reader_process.hpp"

int main() { return kova::provider::news::reader::run_reader(kova::provider::news::reader::serve); }
