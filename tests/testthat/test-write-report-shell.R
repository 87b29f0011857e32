# No name or text given to write_report() ever reaches a shell. Each folder
# and file name below, and the title, would make a file named PWNED in the
# working folder if a shell read it; the names are given relative to that
# folder, so that those starting with a dash would read as options.

test_that("folder, file and title with shell syntax are only text", {
  sandbox <- withr::local_tempdir("shell-")
  withr::local_dir(sandbox)
  folders <- c(
    "q`touch${IFS}PWNED`", "a$HOME`touch PWNED`b", "$(touch PWNED)", "x;touch PWNED;y",
    "it's \"quoted\" '$(touch PWNED)'", "with spaces & touch PWNED &", "new\nline\ntouch PWNED",
    "-rf --output=PWNED", "--", "|touch PWNED", ">PWNED"
  )
  reports <- c("$(touch PWNED).html", "`touch PWNED`;.md")
  res <- suppressMessages(dcr(
    data.frame(a = c(0, 3, 10), b = c(0, 4, 0)), data.frame(a = c(0, 6, 2), b = c(0, 8, 1)),
    holdout = data.frame(a = c(1, 2, 4), b = 0)
  ))
  for (folder in folders) {
    dir.create(folder)
    for (report in reports) {
      file <- file.path(folder, report)
      expect_identical(write_report(res, file, title = "`touch PWNED`$(touch PWNED)"), file)
      expect_gt(file.size(file), 1000, label = file)
    }
    expect_identical(
      sort(list.files(folder, all.files = TRUE, no.. = TRUE)), sort(reports),
      label = folder
    )
  }
  expect_identical(sort(list.files(sandbox, all.files = TRUE, no.. = TRUE)), sort(folders))
  expect_false(file.exists(file.path(tempdir(), "PWNED")))
})
