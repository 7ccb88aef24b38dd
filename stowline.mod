module stowline-worker
