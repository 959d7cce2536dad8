// tavelo-example --picker, kept apart from the rest of the example: it is
// built only where the Qt layer is.
#pragma once

namespace tavelo::example {

// Shows the accent picker in a window on a settings suite of its own, so that
// a choice is shown again the next time; returns when the window is closed.
int runPicker(int argc, char** argv);

}  // namespace tavelo::example
