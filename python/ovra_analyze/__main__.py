from ovra_analyze.cli import main

raise SystemExit(main())
