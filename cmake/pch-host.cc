// The one source of the precompiled-header hosts (cmake/Tolvane.cmake): a target needs a source for its
// header to be compiled; the objects themselves are never linked.
