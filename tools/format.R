# Rewrites the R files in the folders and files given on the command line in
# the tidyverse style, the layout .lintr checks.
paths <- commandArgs(trailingOnly = TRUE)
for (path in paths[dir.exists(paths)]) {
  styler::style_dir(path, recursive = TRUE, filetype = c("R", "Rmd"))
}
for (path in paths[file.exists(paths) & !dir.exists(paths)]) styler::style_file(path)
