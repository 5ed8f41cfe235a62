module kavu/loadgen

go 1.19
