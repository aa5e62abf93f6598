// Placeholder so the support library has a source until the first builders arrive.
