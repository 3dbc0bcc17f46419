// Filled in as the work proceeds.
