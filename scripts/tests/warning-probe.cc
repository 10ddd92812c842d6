// Compiled only by the check that a warning fails the build (OneHomeWarningFailsTheBuild): the unused
// variable below is the warning, and the check passes when g++ stops on it as an error.
int warning_probe() {
  int unused = 0;
  return 1;
}
