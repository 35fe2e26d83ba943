#include "common/common.h"
#include "common/process_exit.h"
#include "modp/program.h"

// A run that did not succeed ends as soon as its last line is out (see
// end_process). SIGPIPE and SIGXFSZ are ignored (prepare_process): a C whose
// reader has gone or that passes the file size limit fails as a write, and a
// standard output that does loses the progress lines but not the run.
int main(int argc, char** argv) {
    prepare_process();
    return main_status(torvik::modp_main(argc, argv));
}
