// placeholder: the module's owner fills this in
