module quillbrace/bench/health

go 1.19
